/*
 * Checks LogsToStderr against a table of start conditions, one expected answer per row.
 */
#include "app/LogTarget.h"

#include <gtest/gtest.h>

TEST(LogTarget, GoesToStderrWhereItIsReadAndToBoxesWhereItWouldVanish)
{
    struct Case
    {
        const char* what;
        CLogFacts facts;
        bool toStderr;
    };
    // The facts read in order: on Windows, --verbose given, stderr leads somewhere. Only {true,
    // false, false} expects false; either later flag turns it back to true.
    const Case kCases[] = {
        {"Linux, from a terminal", {false, false, true}, true},
        {"Linux, headless, stderr to nothing", {false, false, false}, true},
        {"Linux, --verbose", {false, true, true}, true},
        {"Windows, started from the desktop: errors in boxes", {true, false, false}, false},
        {"Windows, --verbose without a console", {true, true, false}, true},
        {"Windows, stderr to a console, file or pipe", {true, false, true}, true},
        {"Windows, --verbose with a console", {true, true, true}, true},
    };
    // EXPECT lets the remaining rows run after a mismatch.
    for (const Case& c : kCases)
        EXPECT_EQ(LogsToStderr(c.facts), c.toStderr) << c.what;
}

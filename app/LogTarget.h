#pragma once

// Where the toolkit's log goes: stderr, or the toolkit's default, which on Windows gathers
// errors into message boxes.
struct CLogFacts
{
    bool windowsGui;     // a Windows GUI program: its stderr may lead nowhere
    bool verbose;        // the toolkit's --verbose asks for the status lines on stderr
    bool stderrAttached; // stderr leads to a console, a file or a pipe
};

// True when the log belongs on stderr: everywhere but in a Windows GUI program that was not
// asked for --verbose and whose stderr leads nowhere; there an error must reach the user in a box.
bool LogsToStderr(const CLogFacts& facts);

// Points the toolkit's log at stderr where LogsToStderr says so and leaves the toolkit's
// default elsewhere. GUI thread, once the command line has been read.
void UseLogTarget(bool verbose);

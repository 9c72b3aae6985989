#pragma once
// Process entry of scribehall, the log center: working directory, process limits, and one run of the
// server (CServer) inside the owner of its process-wide objects (Runtime). Included by Main.cpp alone.
//
// Relative paths, the configuration path first, are taken from the executable's directory: main moves
// there before anything else. The configuration is "../conf/scribehall.conf" unless the first argument
// names another file; "--help" (or "-h") prints the usage and "--version" the version, and both exit 0.
// Exit status of a run: 0 after a run ended by a stop signal; 1 when the configuration cannot be loaded,
// a required log root is missing, or the port cannot be bound.

#include "Common/Memory/MemSTLAlloc.h"

// The configuration file; replaced by the first command-line argument when one is given.
extern const char* default_config_file;

// Changes the working directory to the executable's directory and returns it (empty when unknown).
String setCurrentDirectory();
// Raises the core dump and open file limits (reporting what it could not do), then runs appRun.
int unix_main(int argc, char** argv);
// Runs the server on default_config_file inside a Runtime; returns the exit status.
int appRun(int argc, char** argv);

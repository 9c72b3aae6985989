#pragma once
// Process helpers of the log center's benchmarks: starting the programs under test, waiting for them,
// and reading what they cost from /proc.

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "bench/lib/Median.h"

double nowSeconds();
// A UDP port of loopback that nobody uses right now.
uint16_t freePort();
std::string readFile(const std::string& path);
// Starts `program` with `args`, standard output and error into `outputPath`; exits on failure.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::string& outputPath);
// Waits for the child; its exit status, and its CPU seconds in *cpuSeconds when given. (Its ru_maxrss is
// no measure: a spawned child starts in this process's memory, whose peak it keeps across exec.)
int waitChild(pid_t pid, double* cpuSeconds = nullptr);
// The peak resident memory of a running process, from its VmHWM.
double peakRssMb(pid_t pid);
// CPU seconds of each thread of `pid`: the main thread first, then the others, busiest first.
std::vector<double> threadCpuSeconds(pid_t pid);
// Bytes of the regular files under `root`.
uint64_t bytesUnder(const std::string& root);

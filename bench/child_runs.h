#pragma once

// Runs a benchmark's own program again as a child process and times it from
// the spawn to each mark the child writes, the way a user waits for a window.
// A child calls writeMark() at each moment measured (a frame, say); the parent
// sees each mark the moment it is written.

#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace ChildRuns {

constexpr int kMarkFd = 3; // a child writes one byte here at each mark

inline void writeMark(char mark = 'f')
{
    [[maybe_unused]] const ssize_t written = write(kMarkFd, &mark, 1);
}

// A child reports its own memory before it ends: its peak and its resident
// size now, in KiB. (The parent cannot read them: a child started by
// posix_spawn inherits the parent's high-water mark in its rusage.)
inline void writeMemory(long peakKiB, long residentKiB)
{
    const std::string text = "M" + std::to_string(peakKiB) + " " + std::to_string(residentKiB);
    [[maybe_unused]] const ssize_t written = write(kMarkFd, text.data(), text.size());
}

// The same from /proc/self/status, read just before the child ends.
inline void writeOwnMemory()
{
    long peak = -1;
    long resident = -1;
    if (FILE *status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status)) {
            std::sscanf(line, "VmHWM: %ld kB", &peak);
            std::sscanf(line, "VmRSS: %ld kB", &resident);
        }
        std::fclose(status);
    }
    writeMemory(peak, resident);
}

struct Sample
{
    std::vector<double> marksMs; // time from the spawn to each mark, in order
    std::string marks; // the marks themselves, in the same order
    long peakKiB = -1; // as the child reported them; -1 when it did not
    long residentKiB = -1;
};

// Starts `self` with `arguments` (output to /dev/null) and waits until it ends;
// true when it wrote `marks` marks and exited with 0.
inline bool run(const char *self, const std::vector<std::string> &arguments, std::size_t marks, Sample *sample)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The read end may itself be fd 3: close it before the write end takes that number.
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], kMarkFd);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<char *> argv { const_cast<char *>(self) };
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    const int spawned = posix_spawn(&child, self, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        return false;
    }
    sample->marksMs.clear();
    sample->marks.clear();
    char byte = 0;
    while (sample->marksMs.size() < marks && read(pipeFds[0], &byte, 1) == 1) {
        sample->marksMs.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        sample->marks.push_back(byte);
    }
    std::string rest;
    char buffer[64];
    for (ssize_t got; (got = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        rest.append(buffer, size_t(got));
    close(pipeFds[0]);
    sample->peakKiB = sample->residentKiB = -1;
    if (!rest.empty() && rest.front() == 'M') {
        char *end = nullptr;
        sample->peakKiB = std::strtol(rest.c_str() + 1, &end, 10);
        sample->residentKiB = std::strtol(end, nullptr, 10);
    }

    int status = 0;
    waitpid(child, &status, 0);
    return sample->marksMs.size() == marks && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Children draw offscreen with the software renderer unless the caller chose a
// platform (QT_QPA_PLATFORM=xcb under Xvfb, say).
inline void useOffscreenUnlessSet()
{
    if (!std::getenv("QT_QPA_PLATFORM")) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("QT_QUICK_BACKEND", "software", 1);
    }
}

// Children keep their settings and data in `home`, never the user's own.
inline void useHome(const QTemporaryDir &home)
{
    for (const char *variable : { "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME" }) {
        const std::string path = home.path().toStdString() + "/" + variable;
        setenv(variable, path.c_str(), 1);
    }
}

// The time of the first `mark` the child wrote, or -1 when it wrote none.
inline double markMs(const Sample &sample, char mark)
{
    const std::size_t at = sample.marks.find(mark);
    return at == std::string::npos ? -1.0 : sample.marksMs.at(at);
}

template<typename T> T median(std::vector<T> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The value below which `fraction` of the values lie (nearest rank).
template<typename T> T percentile(std::vector<T> values, double fraction)
{
    std::sort(values.begin(), values.end());
    const auto rank = std::size_t(std::ceil(fraction * double(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

} // namespace ChildRuns

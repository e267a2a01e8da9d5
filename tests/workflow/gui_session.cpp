#include "gui_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "support/test_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Generous: SIFT on the selected frame takes seconds, several times more
// under the sanitizers.
constexpr int kIdleTimeoutSeconds = 180;
constexpr int kFinishTimeoutSeconds = 180;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// True when any thread of the process is running or waiting to run (state R)
// or in an uninterruptible wait (D): a program that waits for its CPU under
// load uses no CPU time and must not count as idle.
bool anyThreadBusy(pid_t pid) {
    const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(taskDir.c_str());
    if (dir == nullptr) return false;
    bool busy = false;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(taskDir + "/" + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        const size_t close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size()) continue;
        const char state = line[close + 2];
        if (state == 'R' || state == 'D') busy = true;
    }
    closedir(dir);
    return busy;
}

// utime + stime of the whole process in clock ticks; -1 once it has ended.
long long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return -1;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    char state = 0;
    fields >> state;
    if (state == 'Z' || state == 'X') return -1;
    // Fields after the state: ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime.
    for (int i = 0; i < 9; ++i) fields >> field;
    long long utime = 0, stime = 0;
    fields >> utime >> stime;
    return utime + stime;
}

// Runs a shell command line with DISPLAY set; returns its standard output.
std::string runWithDisplay(const std::string& display, const std::string& command) {
    const std::string line = "DISPLAY=" + display + " timeout 20 " + command + " 2>/dev/null";
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) return "";
    std::string out;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

std::string findWindow(GuiRun& run) {
    std::string ids = runWithDisplay(run.display, "xdotool search --pid " + std::to_string(run.pid) +
                                                       " --name '^Anaglyph Preview$'");
    std::istringstream lines(ids);
    std::string id, last;
    while (lines >> id) last = id;
    return last;
}

}  // namespace

VirtualDisplay::VirtualDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, 1);
        dup2(devNull, 2);
        const std::string fd = std::to_string(fds[1]);
        // -noreset: a server whose last client leaves resets itself and
        // refuses connections meanwhile, and the program's display check
        // closes its connection just before the window library opens one.
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (!number.empty()) name = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
}

int firstAllowedCpu() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) return cpu;
    }
    return -1;
}

namespace {

// Makes the calling process's mounts its own and covers /proc with an empty
// tmpfs; the errno of the step that failed, or 0. Mounts are made private
// before the tmpfs goes on, or it would spread to the namespace they were
// copied from.
int hideProc() {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
        return errno;
    }
    return 0;
}

}  // namespace

std::string procHidingRefusal() {
    int channel[2];
    if (pipe(channel) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        const int error = hideProc();
        _exit(write(channel[1], &error, sizeof error) == sizeof error ? 0 : 1);
    }
    close(channel[1]);
    int error = -1;
    const bool told = read(channel[0], &error, sizeof error) == sizeof error;
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!told) return "the child that tries it ended without an answer";
    if (error != 0) {
        return std::string("a mount namespace with a tmpfs over /proc is refused here (") + strerror(error) + ")";
    }
    return "";
}

bool severalCpus() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
}

GuiRun startGui(const std::vector<std::string>& argv, const std::string& display, const std::string& captureFolder,
                const GuiOptions& options) {
    GuiRun run;
    run.display = display;
    run.outPath = captureFolder + "/stdout";
    run.errPath = options.mergeStreams ? run.outPath : captureFolder + "/stderr";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
            entry.rfind("QT_QPA_PLATFORM=", 0) == 0)
            continue;
        // The first entry of a name is the one getenv finds: an inherited one would win.
        const std::string name = entry.substr(0, entry.find('=')) + "=";
        bool replaced = false;
        for (const std::string& own : options.environment) replaced = replaced || own.rfind(name, 0) == 0;
        if (replaced) continue;
        // Under the sanitizers the window system libraries trip the strict
        // string checks (see .ci/asan.supp); our own code stays checked.
        if (entry.rfind("ASAN_OPTIONS=", 0) == 0 && entry.find("suppressions=") == std::string::npos) {
            env.push_back(entry + ":suppressions=" + OSTRIMEL_SOURCE_DIR + "/.ci/asan.supp");
            continue;
        }
        env.push_back(entry);
    }
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    env.insert(env.end(), options.environment.begin(), options.environment.end());

    // A pipe for standard output, read by head, which keeps the first bytes
    // and closes its end.
    int pipeFds[2] = {-1, -1};
    if (options.stdoutPipeBytes >= 0 && pipe2(pipeFds, O_CLOEXEC) == 0) {
        run.readerPid = fork();
        if (run.readerPid == 0) {
            const int outFd = open(run.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(pipeFds[0], 0);
            dup2(outFd, 1);
            const std::string count = std::to_string(options.stdoutPipeBytes);
            execlp("head", "head", "-c", count.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    run.pid = fork();
    if (run.pid == 0) {
        const int outFd = pipeFds[1] >= 0 ? pipeFds[1] : open(run.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int errFd = options.mergeStreams ? outFd : open(run.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(outFd, 1);
        dup2(errFd, 2);
        for (const int fd : options.closedStreams) close(fd);
        for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (options.fileSizeLimit >= 0) {
            const rlimit limit{static_cast<rlim_t>(options.fileSizeLimit), static_cast<rlim_t>(options.fileSizeLimit)};
            signal(SIGXFSZ, SIG_IGN);
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (options.addressSpaceLimit >= 0) {
            const rlimit limit{static_cast<rlim_t>(options.addressSpaceLimit),
                               static_cast<rlim_t>(options.addressSpaceLimit)};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (!options.cgroupProcsFile.empty()) {
            // "0" moves the process that writes it.
            const int procs = open(options.cgroupProcsFile.c_str(), O_WRONLY | O_CLOEXEC);
            if (procs < 0 || write(procs, "0", 1) != 1) _exit(126);
            close(procs);
        }
        if (options.onlyCpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(options.onlyCpu, &set);
            sched_setaffinity(0, sizeof set, &set);
        } else if (options.cpuCount > 0) {
            cpu_set_t allowed;
            cpu_set_t first;
            CPU_ZERO(&first);
            if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
                for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < options.cpuCount; ++cpu) {
                    if (!CPU_ISSET(cpu, &allowed)) continue;
                    CPU_SET(cpu, &first);
                    ++taken;
                }
                sched_setaffinity(0, sizeof first, &first);
            }
        }
        if (options.withoutProc && hideProc() != 0) _exit(125);
        if (options.stackLimit >= 0) {
            const rlimit limit{static_cast<rlim_t>(options.stackLimit), static_cast<rlim_t>(options.stackLimit)};
            setrlimit(RLIMIT_STACK, &limit);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        execve(OSTRIMEL_BINARY, args.data(), envp.data());
        _exit(127);
    }
    if (pipeFds[0] >= 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
    }
    return run;
}

bool waitForKeyWait(GuiRun& run) {
    // The window library keeps one pending key only, so a key may be sent
    // only once the program is back in its wait: the window exists, no
    // thread was seen running and the process used at most one clock tick
    // over 300 ms.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(kIdleTimeoutSeconds);
    long long last = cpuTicks(run.pid);
    Clock::time_point stableSince = Clock::now();
    while (Clock::now() < deadline) {
        sleepMs(25);
        const long long now = cpuTicks(run.pid);
        if (now < 0) return false;
        if (now - last > 1 || anyThreadBusy(run.pid)) {
            last = now;
            stableSince = Clock::now();
            continue;
        }
        if (Clock::now() - stableSince >= std::chrono::milliseconds(300)) {
            if (run.window.empty()) run.window = findWindow(run);
            if (!run.window.empty()) return true;
            last = now;
            stableSince = Clock::now();
        }
    }
    return false;
}

bool sendKey(GuiRun& run, const std::string& key) {
    if (!waitForKeyWait(run)) return false;
    runWithDisplay(run.display, "xdotool windowfocus --sync " + run.window);
    runWithDisplay(run.display, "xdotool key " + key);
    runWithDisplay(run.display, "xdotool keyup " + key);
    // Give the program the moment to pick the key up before the next idle test.
    sleepMs(100);
    return true;
}

bool sendKeysTogether(const std::vector<std::pair<GuiRun*, std::string>>& keys) {
    for (const auto& [run, key] : keys) {
        if (!waitForKeyWait(*run)) return false;
    }
    // One xdotool per program, all started at once, each followed by a
    // release of its key (see sendKey).
    std::string command;
    for (const auto& [run, key] : keys) {
        const std::string tool = "DISPLAY=" + run->display + " timeout 20 xdotool ";
        command += "(" + tool + "windowfocus --sync " + run->window + " key " + key + "; " + tool + "keyup " + key +
                   ") >/dev/null 2>&1 & ";
    }
    const bool sent = std::system((command + "wait").c_str()) == 0;
    sleepMs(100);
    return sent;
}

bool closeWindow(GuiRun& run) {
    if (!waitForKeyWait(run)) return false;
    return sendDeleteWindow(run.display, std::stoul(run.window));
}

cv::Mat grabWindow(GuiRun& run, const std::string& file) {
    if (!waitForKeyWait(run)) return cv::Mat();
    runWithDisplay(run.display, "/usr/bin/import -window " + run.window + " " + file);
    return cv::imread(file, cv::IMREAD_COLOR);
}

GuiResult finishGui(GuiRun& run, int timeoutSeconds) {
    GuiResult result{-1, "", ""};
    const int limit = timeoutSeconds > 0 ? timeoutSeconds : kFinishTimeoutSeconds;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(limit);
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(run.pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) sleepMs(50);
    if (done == 0) {
        kill(run.pid, SIGKILL);
        waitpid(run.pid, &status, 0);
    } else if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.exitStatus = 128 + WTERMSIG(status);
    }
    // The reader ends at the latest when the pipe's only writer has gone.
    if (run.readerPid > 0) waitpid(run.readerPid, &status, 0);
    result.out = readFileBytes(run.outPath);
    result.err = readFileBytes(run.errPath);
    return result;
}

namespace {

bool writeText(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

// The number after name on a "name N" line of a cgroup file; -1 without one.
int countAfter(const std::string& path, const std::string& name) {
    std::istringstream lines(readFileBytes(path));
    std::string word;
    long long value = 0;
    while (lines >> word >> value) {
        if (word == name) return static_cast<int>(value);
    }
    return -1;
}

}  // namespace

MemoryCgroup::MemoryCgroup(long long limitBytes) {
    static int made = 0;
    const std::string name = "ostrimel-test-" + std::to_string(getpid()) + "-" + std::to_string(made++);
    const bool v1 = fileExists("/sys/fs/cgroup/memory/memory.limit_in_bytes") ||
                    fileExists("/sys/fs/cgroup/memory/cgroup.procs");
    path = (v1 ? "/sys/fs/cgroup/memory/" : "/sys/fs/cgroup/") + name;
    if (mkdir(path.c_str(), 0755) != 0) return;
    procsFile = path + "/cgroup.procs";
    active = writeText(path + (v1 ? "/memory.limit_in_bytes" : "/memory.max"), std::to_string(limitBytes));
    // No swap here, but where there is, the limit must bind all the same.
    if (v1) writeText(path + "/memory.memsw.limit_in_bytes", std::to_string(limitBytes));
}

MemoryCgroup::~MemoryCgroup() {
    if (path.empty()) return;
    // The processes it held have been waited for; the kernel may take a
    // moment to let the folder go.
    for (int attempt = 0; attempt < 100 && rmdir(path.c_str()) != 0 && errno == EBUSY; ++attempt) sleepMs(20);
}

int MemoryCgroup::oomKills() const {
    const int v1 = countAfter(path + "/memory.oom_control", "oom_kill");
    return v1 >= 0 ? v1 : countAfter(path + "/memory.events", "oom_kill");
}

bool containsExactly(const cv::Mat& haystack, const cv::Mat& needle) {
    if (haystack.empty() || needle.empty() || haystack.rows < needle.rows || haystack.cols < needle.cols) return false;
    cv::Mat score;
    cv::matchTemplate(haystack, needle, score, cv::TM_SQDIFF);
    double minValue = 0;
    cv::Point at;
    cv::minMaxLoc(score, &minValue, nullptr, &at, nullptr);
    if (minValue > 0.5 * needle.total()) return false;  // far from any exact place
    cv::Mat region = haystack(cv::Rect(at, needle.size()));
    return cv::countNonZero(cv::Mat(region != needle).reshape(1)) == 0;
}

// Starting programs with an argument vector: statuses, failures, verbatim arguments, detaching.
#include "platform/Bundle.h"
#include "platform/DiskImageTool.h"
#include "platform/ProcessLauncher.h"

#include "tests/support/ChildProcesses.h"
#include "tests/support/FileContents.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryEnvironment.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using test_support::ScopedEnvironment;

// Path of the probe executable, taken from the PROCESS_PROBE macro; the tests pick what it does by
// the first argument, such as "exit", "signal", "echo", "bulk", "where", "hang" or "orphan".
const std::string kProbe = PROCESS_PROBE;

// Cuts the text at each NUL and drops anything after the last one, so "a\0\0b\0" gives {"a", "",
// "b"}; an empty argument therefore survives as an empty part between two NULs.
std::vector<std::string> splitNul(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\0') continue;
        parts.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    return parts;
}

// getline strips each newline, so "x\ny\n" gives {"x", "y"} with no empty last element.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

using test_support::readFile;

// Gives "-" when the link cannot be read, so a missing stream still produces a comparable line
// instead of throwing.
std::string linkTarget(const char* link) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(link, error);
    return error ? std::string("-") : target.string();
}

// An exit code comes back as given, from 0 to 255; a death by signal comes back as 128 plus the
// signal number, so SIGKILL (9 on Linux) gives 137.
TEST(ProcessLauncher, ExitStatusesAndSignalDeaths) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
    } cases[] = {
        {{"exit", "0"}, 0},
        {{"exit", "1"}, 1},
        {{"exit", "42"}, 42},
        {{"exit", "255"}, 255},
        {{"signal", std::to_string(SIGKILL)}, 128 + SIGKILL},
        {{"signal", std::to_string(SIGTERM)}, 128 + SIGTERM},
        {{"signal", std::to_string(SIGINT)}, 128 + SIGINT},
    };
    for (const auto& c : cases) {
        // -7 is a value no case expects, so a status the launcher forgot to set would fail the
        // comparison.
        int status = -7;
        ASSERT_TRUE(platform::runProcess(kProbe, c.arguments, status)) << c.arguments[0] << " " << c.arguments[1];
        EXPECT_EQ(status, c.status) << c.arguments[0] << " " << c.arguments[1];
    }
}

// Each path cannot be executed: empty, missing, a plain file without execute bits, and a folder.
// Every launcher must report failure and leave the caller's status and output exactly as they
// were.
TEST(ProcessLauncher, UnstartablePathsFailAndLeaveStatusAlone) {
    test_support::TemporaryEnvironment env;
    const std::string plain = env.base() + "/not-executable";
    // The script has a valid first line, so only the 0644 mode keeps it from running.
    std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
    chmod(plain.c_str(), 0644);
    for (const std::string& path : {std::string(), env.base() + "/missing", plain, env.base()}) {
        int status = -7;
        EXPECT_FALSE(platform::runProcess(path, {}, status)) << path;
        EXPECT_EQ(status, -7) << path;
        std::string output = "unchanged";
        EXPECT_FALSE(platform::runProcessCapturingOutput(path, {}, output, status)) << path;
        EXPECT_EQ(output, "unchanged") << path;
        EXPECT_FALSE(platform::launchDetachedProcess(path, {})) << path;
    }
}

// The optional error pointer receives 0 on a start and an errno value otherwise: ENOENT for an
// empty or missing path or a missing working folder, EACCES for a non-executable file or a folder,
// ENOTDIR for a file given as working folder.
TEST(ProcessLauncher, AFailedStartGivesTheReasonAndAStartedOneNone) {
    test_support::TemporaryEnvironment env;
    const std::string plain = env.base() + "/not-executable";
    std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
    chmod(plain.c_str(), 0644);
    const struct {
        const char* what;
        std::string path;
        std::string workingFolder;
        int reason;
    } cases[] = {
        {"started", kProbe, "", 0},
        {"empty path", "", "", ENOENT},
        {"missing file", env.base() + "/missing", "", ENOENT},
        {"not executable", plain, "", EACCES},
        {"a folder", env.base(), "", EACCES},
        {"a missing working folder", kProbe, env.base() + "/missing", ENOENT},
        {"a file as working folder", kProbe, plain, ENOTDIR},
    };
    for (const auto& c : cases) {
        platform::ProcessOptions options;
        options.workingFolder = c.workingFolder;
        int startError = -7;
        pid_t pid = -1;
        EXPECT_EQ(platform::startProcess(c.path, {}, pid, options, &startError), c.reason == 0) << c.what;
        EXPECT_EQ(startError, c.reason) << c.what;
        // The started child is waited for, so it is not left behind between cases.
        if (c.reason == 0) {
            EXPECT_TRUE(platform::waitForProcess(pid).has_value()) << c.what;
        }
        int status = -7;
        // Reset so runProcess's own report is checked, not the value startProcess left.
        startError = -7;
        EXPECT_EQ(platform::runProcess(c.path, {}, status, options, &startError), c.reason == 0) << c.what;
        EXPECT_EQ(startError, c.reason) << c.what;
    }
}

// The arguments hold quotes, command substitution, a separator, a glob, an empty string, a
// backslash and a newline. The marker file would appear only if a shell read one of them as a
// command.
TEST(ProcessLauncher, ArgumentsReachTheChildVerbatimWithoutAShell) {
    test_support::TemporaryEnvironment env;
    const std::string marker = env.base() + "/ran";
    const std::vector<std::string> arguments = {"two words",
                                                "\"double\"",
                                                "'single'",
                                                "$(touch " + marker + ")",
                                                "`touch " + marker + "`",
                                                "; touch " + marker,
                                                "*",
                                                "",
                                                "back\\slash",
                                                "new\nline",
                                                "--sessionId=a b&c|d"};
    // "echo" selects the probe's mode, which writes each further argument followed by a NUL, as
    // the output at 403 shows; splitNul turns that back into the list.
    std::vector<std::string> argv = {"echo"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string output;
    int status = -1;
    ASSERT_TRUE(platform::runProcessCapturingOutput(kProbe, argv, output, status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(splitNul(output), arguments);
    EXPECT_FALSE(std::filesystem::exists(marker));

    // The same through a shell as the child: the argument is still data, not a command.
    ASSERT_TRUE(platform::runProcessCapturingOutput("/bin/sh", {"-c", "printf '%s' \"$1\"", "sh", arguments[3]}, output,
                                                    status));
    // "$1" expands to the $(touch ...) text, which printf prints literally.
    EXPECT_EQ(output, arguments[3]);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// "bulk 1024" is expected to write 1024 * 1024 = 1 MiB, more than a pipe holds, so the launcher
// must read while the child writes. With the cap of 1000 only the first 1000 bytes, all 'x', are
// kept and the status is still 0.
TEST(ProcessLauncher, CapturesOutputLargerThanAPipeAndCapsIt) {
    std::string output;
    int status = -1;
    ASSERT_TRUE(platform::runProcessCapturingOutput(kProbe, {"bulk", "1024"}, output, status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output.size(), 1024u * 1024u);
    ASSERT_TRUE(platform::runProcessCapturingOutput(kProbe, {"bulk", "1024"}, output, status, 1000));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, std::string(1000, 'x'));
}

TEST(ProcessLauncher, ChildInheritsNoDescriptorAboveStandardError) {
    int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    // Descriptors 0 to 2 are the standard streams, so a new one is at least 3.
    ASSERT_GE(leaked, 3);
    std::string output;
    int status = -1;
    ASSERT_TRUE(platform::runProcessCapturingOutput(kProbe, {"fds"}, output, status));
    // Closed only after the run, so it was open and inheritable while the child started.
    close(leaked);
    EXPECT_EQ(status, 0);
    // The test expects the "fds" mode to print nothing when it finds no descriptor above 2.
    EXPECT_EQ(output, "");
}

// The "session" mode is expected to write "1" to the report file when the child leads its own
// session. Afterwards kill(pid, 0) must fail with ESRCH, which shows the detached child was reaped
// rather than left a zombie.
TEST(ProcessLauncher, DetachedChildRunsInItsOwnSessionAndIsReaped) {
    test_support::TemporaryEnvironment env;
    const std::string report = env.base() + "/session";
    pid_t pid = -1;
    ASSERT_TRUE(platform::launchDetachedProcess(kProbe, {"session", report}, &pid));
    ASSERT_GT(pid, 0);
    // One 20-second deadline bounds both polling loops together.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(report) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string text;
    std::ifstream(report) >> text;
    EXPECT_EQ(text, "1");
    // A zombie still answers kill(pid, 0); a reaped child does not.
    while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(kill(pid, 0), -1);
    // errno is read right after the last kill, before any other call can change it.
    EXPECT_EQ(errno, ESRCH);
}

TEST(ProcessLauncher, OptionsSetTheWorkingFolderAndSendOutputToTheNullDevice) {
    test_support::TemporaryEnvironment env;
    const std::string folder = env.base() + "/work folder";
    std::filesystem::create_directories(folder);
    platform::ProcessOptions options;
    options.workingFolder = folder;
    options.discardOutput = true;
    // The folder name holds a space and is compared in canonical form. The "where" mode reports
    // three lines: its working folder and the targets of its descriptors 1 and 2.
    const std::vector<std::string> expected = {std::filesystem::canonical(folder).string(), "/dev/null", "/dev/null"};

    const std::string report = env.base() + "/where";
    int status = -1;
    ASSERT_TRUE(platform::runProcess(kProbe, {"where", report}, status, options));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(lines(readFile(report)), expected);

    pid_t pid = -1;
    const std::string started = env.base() + "/where-started";
    ASSERT_TRUE(platform::startProcess(kProbe, {"where", started}, pid, options));
    // waitForProcess gives the exit status, 0 here.
    EXPECT_EQ(platform::waitForProcess(pid), 0);
    EXPECT_EQ(lines(readFile(started)), expected);

    // Without options the child keeps this process's folder and streams.
    const std::string plain = env.base() + "/where-plain";
    // With no options the expected lines come from this test process: its own working folder and
    // what its own descriptors 1 and 2 point at.
    ASSERT_TRUE(platform::runProcess(kProbe, {"where", plain}, status));
    EXPECT_EQ(lines(readFile(plain)),
              (std::vector<std::string>{std::filesystem::current_path().string(), linkTarget("/proc/self/fd/1"),
                                        linkTarget("/proc/self/fd/2")}));

    // Only the output option: the folder stays this process's.
    platform::ProcessOptions quiet;
    quiet.discardOutput = true;
    const std::string quietReport = env.base() + "/where-quiet";
    ASSERT_TRUE(platform::runProcess(kProbe, {"where", quietReport}, status, quiet));
    EXPECT_EQ(lines(readFile(quietReport)),
              (std::vector<std::string>{std::filesystem::current_path().string(), "/dev/null", "/dev/null"}));
}

// A missing folder, a regular file and a path below a file cannot become the working folder. The
// start must fail with the status unchanged, and the absent marker shows the "record" mode never
// ran.
TEST(ProcessLauncher, AWorkingFolderTheChildCannotEnterIsAFailedStart) {
    test_support::TemporaryEnvironment env;
    const std::string file = env.base() + "/a file";
    std::ofstream(file) << "x";
    const std::string marker = env.base() + "/ran";
    for (const std::string& folder : {env.base() + "/missing", file, file + "/below"}) {
        platform::ProcessOptions options;
        options.workingFolder = folder;
        int status = -7;
        EXPECT_FALSE(platform::runProcess(kProbe, {"record", marker}, status, options)) << folder;
        EXPECT_EQ(status, -7) << folder;
        pid_t pid = -1;
        EXPECT_FALSE(platform::startProcess(kProbe, {"record", marker}, pid, options)) << folder;
        EXPECT_FALSE(std::filesystem::exists(marker)) << folder;
    }
}

TEST(ProcessLauncher, DiscardedOutputNeverBlocksTheChild) {
    platform::ProcessOptions options;
    options.discardOutput = true;
    int status = -1;
    // 1 MiB on each stream: with nobody reading a pipe the child would block for ever.
    ASSERT_TRUE(platform::runProcess(kProbe, {"bulk-both", "1024"}, status, options));
    // Reaching an exit status at all shows neither stream was a pipe nobody read.
    EXPECT_EQ(status, 0);
}

// The pid a probe wrote to file; -1 when there is none.
pid_t pidIn(const std::string& file) {
    std::ifstream in(file);
    pid_t pid = -1;
    in >> pid;
    return pid;
}

// The pid > 0 guard matters because kill with 0 targets this process's group and with -1 every
// permitted process. Signal 0 only checks, so a zombie still counts as running.
bool running(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Kills, when it goes, the process whose pid a probe wrote to the file.
struct KillWhoseIdIsIn {
    std::string file;
    // Runs even when an ASSERT ends the test early, so a hanging helper does not outlive it. The
    // pid > 0 check keeps kill away from 0 and -1.
    ~KillWhoseIdIsIn() {
        if (const pid_t pid = pidIn(file); pid > 0) ::kill(pid, SIGKILL);
    }
};

// A run with a time limit ends by then whatever the child does: a child that hangs is killed
// (what it wrote is kept), and a process of the child's that holds the pipe after the child
// ended holds the caller no longer than the limit; a child that ends in time gives its status.
TEST(ProcessLauncher, ARunWithATimeLimitEndsByThen) {
    test_support::TemporaryEnvironment env;
    // Long enough for the probe to start its helper and say so on a loaded machine.
    constexpr std::chrono::milliseconds kLimit{2000};
    const std::string pidFile = env.base() + "/pid";
    const KillWhoseIdIsIn leftover{pidFile};

    std::string output = "before";
    int status = -7;
    bool timedOut = true;
    // timedOut starts true, so a run that ends in time must clear it.
    ASSERT_TRUE(platform::runProcessCapturingOutput(kProbe, {"echo", "a", "b"}, output, status, kLimit, timedOut));
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(status, 0);
    // The length 4 keeps the embedded NULs, which a plain literal would cut at the first one.
    EXPECT_EQ(output, std::string("a\0b\0", 4));

    // Capturing standard output and capturing standard error must time out the same way.
    for (const bool errors : {false, true}) {
        SCOPED_TRACE(errors ? "standard error" : "standard output");
        // Removed each round so pidIn reads this round's pid, not the last one's.
        std::filesystem::remove(pidFile);
        output.clear();
        status = -7;
        const bool ran =
            errors ? platform::runProcessCapturingErrors(kProbe, {"hang", pidFile}, output, status, kLimit, timedOut)
                   : platform::runProcessCapturingOutput(kProbe, {"hang", pidFile}, output, status, kLimit, timedOut);
        // On a timeout the call returns false and leaves status unset. It keeps what the child
        // wrote before the kill, "hanging\n", and the child is gone.
        EXPECT_FALSE(ran);
        EXPECT_TRUE(timedOut);
        EXPECT_EQ(status, -7);
        EXPECT_EQ(output, "hanging\n");
        EXPECT_FALSE(running(pidIn(pidFile))) << "the child that overstayed still runs";
    }

    std::filesystem::remove(pidFile);
    // In "orphan" mode the child exits with 7 while a process it started holds the pipe. The run
    // still returns in time with status 7 and leaves that process running.
    ASSERT_TRUE(platform::runProcessCapturingOutput(kProbe, {"orphan", pidFile}, output, status, kLimit, timedOut));
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(status, 7);
    EXPECT_EQ(output, "orphaned\n");
    EXPECT_TRUE(running(pidIn(pidFile))) << "only the child is the run's to end";
    ::kill(pidIn(pidFile), SIGKILL);

    std::filesystem::remove(pidFile);
    status = -7;
    // Without capture the limit holds as well.
    EXPECT_FALSE(platform::runProcess(kProbe, {"hang", pidFile}, status, kLimit, timedOut));
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(status, -7);
    EXPECT_FALSE(running(pidIn(pidFile)));
    ASSERT_TRUE(platform::runProcess(kProbe, {"exit", "3"}, status, kLimit, timedOut));
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(status, 3);
    // A failed start is not a timeout, so timedOut comes back false.
    EXPECT_FALSE(platform::runProcess(env.base() + "/missing", {}, status, kLimit, timedOut));
    EXPECT_FALSE(timedOut);
}

// With a process group of its own, the limit ends the child and every process it started that
// stayed in its group: one that holds the child's stream after the child ended too. Without one,
// only the child goes.
TEST(ProcessLauncher, ATimeLimitEndsTheChildsWholeProcessGroup) {
    test_support::TemporaryEnvironment env;
    // Long enough for the probe to start its helper and say so on a loaded machine.
    constexpr std::chrono::milliseconds kLimit{2000};
    const std::string pidFile = env.base() + "/pid";
    const KillWhoseIdIsIn leftover{pidFile};
    // Each case gives the probe mode, whether the child gets its own process group, whether the
    // run times out, and whether the helper is expected to end.
    const struct {
        const char* what;
        const char* mode;
        bool group;
        bool timesOut;
        bool helperEnds;
    } cases[] = {
        {"hangs with a helper, own group", "helper", true, true, true},
        {"ends leaving a helper on its stream, own group", "orphan", true, false, true},
        {"hangs with a helper, no group of its own", "helper", false, true, false},
    };
    for (const auto& c : cases) {
        // -1 stands for runProcess, which captures no stream.
        for (const int stream : {STDOUT_FILENO, STDERR_FILENO, -1}) {
            SCOPED_TRACE(std::string(c.what) + ", stream " + std::to_string(stream));
            std::filesystem::remove(pidFile);
            platform::ProcessOptions options;
            options.ownProcessGroup = c.group;
            std::string output;
            int status = -7;
            // Starts opposite to the expected value, so the check sees the launcher write it.
            bool timedOut = !c.timesOut;
            const auto started = std::chrono::steady_clock::now();
            const std::vector<std::string> arguments = {c.mode, pidFile};
            const bool ran =
                stream == STDOUT_FILENO
                    ? platform::runProcessCapturingOutput(kProbe, arguments, output, status, kLimit, timedOut, options)
                : stream == STDERR_FILENO
                    ? platform::runProcessCapturingErrors(kProbe, arguments, output, status, kLimit, timedOut, options)
                    : platform::runProcess(kProbe, arguments, status, kLimit, timedOut, options);
            // Allows 2 seconds over the limit, even when a helper still holds the stream.
            EXPECT_LT(std::chrono::steady_clock::now() - started, kLimit + std::chrono::seconds(2));
            EXPECT_EQ(timedOut, c.timesOut);
            EXPECT_EQ(ran, !c.timesOut);
            if (!c.timesOut) {
                EXPECT_EQ(status, 7);
            }
            const pid_t helper = pidIn(pidFile);
            ASSERT_GT(helper, 0);
            // Without a stream to hold, a helper of a child that ended in time is left alone.
            const bool helperEnds = c.helperEnds && (c.timesOut || stream >= 0);
            if (helperEnds) {
                // A killed helper may need a moment to vanish, so this polls for up to 10 seconds
                // before checking.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (test_support::processRuns(helper) && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_EQ(test_support::processRuns(helper), !helperEnds) << "the helper " << helper;
            ::kill(helper, SIGKILL);
        }
    }
}

// An unset or empty mount-root variable gives the default; a set one is used as given. An empty
// resources variable counts as unset.
TEST(ProcessLauncher, ResourcesFolderAndMountRootVariables) {
    test_support::TemporaryEnvironment env;
    {
        ScopedEnvironment unset(platform::kMountRootVariable, nullptr);
        EXPECT_EQ(platform::mountRoot(), "/tmp/ZSU");
    }
    {
        ScopedEnvironment empty(platform::kMountRootVariable, "");
        EXPECT_EQ(platform::mountRoot(), "/tmp/ZSU");
    }
    {
        ScopedEnvironment moved(platform::kMountRootVariable, (env.base() + "/mnt").c_str());
        EXPECT_EQ(platform::mountRoot(), env.base() + "/mnt");
    }

    // This test executable sits in no bundle, so only the variable gives a resources folder.
    const std::string resources = env.base() + "/Resources";
    std::filesystem::create_directories(resources);
    // Only productInfo.xml exists, so a look-up of systemCheck.xml must give nullopt even with the
    // folder set.
    std::ofstream(resources + "/productInfo.xml") << "<x/>";
    {
        ScopedEnvironment unset(platform::kResourcesFolderVariable, nullptr);
        EXPECT_EQ(platform::bundleResourcesFolder(), std::nullopt);
        EXPECT_EQ(platform::bundleResourcePath("productInfo", "xml"), std::nullopt);
    }
    {
        ScopedEnvironment empty(platform::kResourcesFolderVariable, "");
        EXPECT_EQ(platform::bundleResourcesFolder(), std::nullopt);
    }
    {
        ScopedEnvironment moved(platform::kResourcesFolderVariable, resources.c_str());
        EXPECT_EQ(platform::bundleResourcesFolder(), resources);
        // The name and extension are joined as folder/name.ext.
        EXPECT_EQ(platform::bundleResourcePath("productInfo", "xml"), resources + "/productInfo.xml");
        EXPECT_EQ(platform::bundleResourcePath("systemCheck", "xml"), std::nullopt);
    }
}

// The probe is copied into Probe.app/Contents/MacOS, so its "bundle" mode works from its own
// location. It reports four lines: the bundle, its Resources folder, the Dictionary folder and the
// disk image tool beside the executable.
TEST(ProcessLauncher, BundleLookupsFromTheRunningExecutable) {
    test_support::TemporaryEnvironment env;
    // Unset because the variable would take precedence over the bundle's own Resources folder.
    ScopedEnvironment noResourcesFolder(platform::kResourcesFolderVariable, nullptr);
    const std::string bundle = env.base() + "/Probe.app";
    const std::string macos = bundle + "/Contents/MacOS";
    std::filesystem::create_directories(macos);
    std::filesystem::create_directories(bundle + "/Contents/Resources/Dictionary");
    std::filesystem::copy_file(kProbe, macos + "/probe");
    // An empty file is enough for the tool to be found beside the executable.
    std::ofstream(macos + "/diskimage") << "";
    // Unset so the tool path comes from the bundle or the installed default, not from this
    // process's environment.
    unsetenv(platform::kDiskImageToolVariable);

    std::string output;
    int status = -1;
    ASSERT_TRUE(platform::runProcessCapturingOutput(macos + "/probe", {"bundle"}, output, status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(lines(output),
              (std::vector<std::string>{bundle, bundle + "/Contents/Resources",
                                        bundle + "/Contents/Resources/Dictionary", macos + "/diskimage"}));

    // Outside a bundle: the executable itself, no resources, the installed tool.
    const std::string loose = env.base() + "/loose";
    std::filesystem::create_directories(loose);
    std::filesystem::copy_file(kProbe, loose + "/probe");
    ASSERT_TRUE(platform::runProcessCapturingOutput(loose + "/probe", {"bundle"}, output, status));
    // Outside a bundle the first line is the executable itself, and "-" marks a missing resources
    // folder and dictionary.
    EXPECT_EQ(lines(output), (std::vector<std::string>{loose + "/probe", "-", "-", platform::kInstalledDiskImageTool}));

    // The variable wins over both.
    setenv(platform::kDiskImageToolVariable, "/opt/tool", 1);
    ASSERT_TRUE(platform::runProcessCapturingOutput(macos + "/probe", {"bundle"}, output, status));
    // Unset right after the run so later runs and tests do not inherit "/opt/tool".
    unsetenv(platform::kDiskImageToolVariable);
    // Asserted before indexing [3], so a short output fails cleanly instead of reading past the
    // end.
    ASSERT_EQ(lines(output).size(), 4u);
    EXPECT_EQ(lines(output)[3], "/opt/tool");

    // The resources variable wins over the bundle, for the child as for every look-up.
    const std::string resources = env.base() + "/Elsewhere";
    std::filesystem::create_directories(resources + "/Dictionary");
    {
        // The child inherits the variable set here; the scope ends right after the run, restoring
        // the earlier value.
        ScopedEnvironment moved(platform::kResourcesFolderVariable, resources.c_str());
        ASSERT_TRUE(platform::runProcessCapturingOutput(macos + "/probe", {"bundle"}, output, status));
    }
    EXPECT_EQ(lines(output),
              (std::vector<std::string>{bundle, resources, resources + "/Dictionary", macos + "/diskimage"}));
}

}  // namespace

// SPDX-License-Identifier: MIT
#include "probes.hpp"

#include "config.hpp"
#include "descriptors.hpp"
#include "failures.hpp"
#include "file_size_limit.hpp"
#include "imports.hpp"
#include "kernel_signals.hpp"
#include "launch.hpp"
#include "programs.hpp"
#include "trace.hpp"
#include "words.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace probes {
namespace {

std::string failed(const std::string &call, int error)
{
    return call + " failed: " + std::strerror(error);
}

// How a run ended, to follow its subject: "exited with status 1", "was
// killed by SIGXFSZ (File size limit exceeded)".
std::string ended(const harness::Result &r)
{
    return (r.exited || r.timed_out ? "" : "was ") + r.describe();
}

// What a run said on standard error, on one line.
std::string said(const harness::Result &r)
{
    std::string text;
    for (const std::string &line : harness::lines_of(r.err)) {
        text += (text.empty() ? "" : " / ") + line;
    }
    return text.empty() ? "" : ", saying: " + text;
}

// "" where strace, given options, runs the empty program to status 0, and
// with nothing on standard error where quiet; else failing, then how the run
// ended and what it said. Where the machine won't start strace, what it
// said; a step of the suite's own that fails is no answer, and is thrown.
std::string traces_empty_program(const std::vector<std::string> &options, bool quiet,
                                 const std::string &failing)
{
    try {
        const harness::Result r = trace::run_traced(programs::kEmptyProgram, options, {}).run;
        if (r.exited && r.status == 0 && (!quiet || r.err.empty())) {
            return "";
        }
        return failing + ", it " + ended(r) + said(r);
    } catch (const harness::StartError &e) {
        return std::string("strace can't be run here: ") + e.what();
    }
}

// strace traces an empty program, as the tests trace theirs. A sandbox that
// forbids ptrace, or a suite that is itself traced, stops it; strace's own
// words say which.
std::string probe_tracing()
{
    if (config::kStrace.empty()) {
        return "strace was not found when configuring (Debian package strace, Linux only)";
    }
    return traces_empty_program({}, false,
                                "strace can't trace a program here: tracing an empty program");
}

// strace runs the empty program with what every fault row gives it: the
// calls it traces, some of which this architecture may lack, an injection
// with a stop, and a path to keep them to. The injection's use never comes.
std::string probe_fault_injection()
{
    if (const std::string &why = why_missing(Feature::Tracing); !why.empty()) {
        return why;
    }
    std::vector<std::string> options = trace::output_call_options();
    options.insert(options.end(), {"-e",
                                   "inject=" + trace::optional_calls(trace::kWaitCalls) +
                                       ":error=EINTR:signal=SIGSTOP:when=65535",
                                   "-P", "/dev/null"});
    return traces_empty_program(options, true,
                                "strace does not take the options that every fault row gives it: "
                                "tracing an empty program with them");
}

// The suite sets its own file-size limit to what it is, the call that a row
// makes to change a stopped program's.
std::string probe_limit_of_a_running_program()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) == -1) {
        return failed("getrlimit RLIMIT_FSIZE", errno);
    }
    try {
        harness::set_file_size_limit(getpid(), limit.rlim_cur);
        return "";
    } catch (const std::system_error &e) {
        return std::string("a running program's file-size limit can't be changed here: ") +
               e.what();
    }
}

std::string probe_comparable_traces()
{
    // A dynamic loader's calls are the same for both programs, as in a
    // native build.
    switch (programs::emulator()) {
    case programs::Emulator::None:
    case programs::Emulator::DynamicLoader:
        break;
    case programs::Emulator::QemuUser:
        return "a cross build under qemu-user: strace sees the emulator's own calls around the "
               "program's, and they change from run to run (its futex waits come and go, its "
               "brk moves), so two traces can't be compared call for call";
    case programs::Emulator::Unknown:
        return "a cross build under " + config::kEmulator.front() +
               ": strace sees the emulator's own calls around the program's, which an empty "
               "program's trace need not share";
    }
    if (config::kSanitized) {
        return "a sanitizer's runtime maps memory for the program's instrumented data, which an "
               "empty program lacks, so the two traces differ call for call; the unsanitized "
               "builds trace the same code";
    }
    return "";
}

// The machine's refusal to make one is its answer; a later step that fails
// on a terminal it made is the suite's own, and is thrown.
std::string probe_pseudo_terminal()
{
    try {
        const harness::PseudoTerminal probe;
        return "";
    } catch (const harness::NoPseudoTerminal &e) {
        return std::string("no pseudo-terminal can be made here: ") + e.what();
    }
}

std::string probe_dev_tty()
{
    return access("/dev/tty", F_OK) == 0 ? "" : failed("access /dev/tty", errno);
}

std::string probe_dev_full()
{
    const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (fd == -1) {
        return failed("open /dev/full", errno);
    }
    close(fd);
    return "";
}

std::string probe_import_list()
{
    if (config::kNm.empty()) {
        return "no nm was found when configuring (Debian package binutils); the program's "
               "imports are not checked";
    }
    if (config::kElf) {
        if (config::kReadelf.empty()) {
            return "no readelf was found when configuring (Debian package binutils), to tell a "
                   "static program from a dynamic one";
        }
        if (!imports::has_interpreter(programs::kProgram)) {
            return "the program is linked statically (it has no program interpreter), so it "
                   "imports nothing; the traced run stands for this check";
        }
    }
    if (config::kSanitized) {
        return "a sanitizer's runtime adds imports of its own to the program, its checks and "
               "interceptors, which the empty program lacks; the unsanitized builds check the "
               "same code";
    }
    return "";
}

std::string probe_tool(const char *name, const std::string &path)
{
    return path.empty() ? std::string(name) + " was not found when configuring" : "";
}

// A copy of the empty program, run from a directory made where the tests
// make those they run programs from.
std::string probe_runs_from_the_build_tree()
{
    const harness::TempDir dir(config::kScratchDir);
    const std::string copy = dir.file("empty_program");
    std::filesystem::copy_file(programs::kEmptyProgram, copy);
    try {
        const harness::Result r = programs::run_on_target(copy, {});
        if (r.exited && r.status == 0) {
            return "";
        }
        return "a program copied to " + dir.path() + " " + ended(r) + said(r);
    } catch (const harness::StartError &e) {
        return "programs can't be run from " + config::kScratchDir + ": " + e.what();
    }
}

// "" where the empty program, started as launch says, runs to its end; else
// how it ended, with how it was started and what that tells.
std::string empty_program_runs(const harness::Launch &launch, const std::string &how,
                               const std::string &meaning)
{
    const harness::Result r = programs::run_on_target(programs::kEmptyProgram, launch);
    if (r.exited && r.status == 0) {
        return "";
    }
    return "an empty program started with " + how + " " + ended(r) + said(r) + ": " + meaning;
}

// Under valgrind, for one, a program with standard error closed exits 127
// before main, one under a size limit of 0 dies of SIGXFSZ, and each start
// takes over half a second of CPU.
std::string probe_start_with_standard_error_closed()
{
    harness::Launch launch;
    launch.err = harness::kClosed;
    return empty_program_runs(launch, "standard error closed",
                              "what starts programs here needs the stream itself, as valgrind "
                              "does");
}

std::string probe_start_writes_no_file()
{
    harness::Launch launch;
    launch.file_size_limit = 0;
    return empty_program_runs(launch, "RLIMIT_FSIZE 0 and SIGXFSZ at its default",
                              "what starts programs here writes a file first, as valgrind does");
}

std::string probe_cheap_start()
{
    const harness::Result r = programs::run_on_target(programs::kEmptyProgram, {});
    if (r.cpu < kCheapStartCpu) {
        return "";
    }
    return "an empty program took " + std::to_string(r.cpu.count()) +
           " us of CPU to start and end, more than the " +
           std::to_string(std::chrono::microseconds(kCheapStartCpu).count()) +
           " us that leave room to tell a program that waits from one that spins (valgrind's "
           "start takes more)";
}

std::string probe_chosen_argv0()
{
    switch (programs::emulator()) {
    case programs::Emulator::None:
        return "";
    case programs::Emulator::QemuUser:
    case programs::Emulator::DynamicLoader:
        break;
    case programs::Emulator::Unknown:
        return "argv[0] can't be set under the emulator " + config::kEmulator.front() +
               ", which is neither qemu-user (which takes -0 NAME) nor a dynamic loader (which "
               "takes --argv0 NAME)";
    }
    harness::Launch launch;
    launch.name = "chosen-name";
    return empty_program_runs(launch, "a name of the suite's choosing",
                              "the emulator " + config::kEmulator.front() + " does not take it so");
}

// Each number that sigaction refuses, and the kernel knows, is ignored
// through the system call, read back, and put back, as the rows that ignore
// every signal ignore it. An emulator or monitor that refuses the call, or
// a build that can't make it, is found here.
std::string probe_signals_of_the_c_library()
{
    std::string unset; // the numbers that the suite can't set here
    for (int sig = 1; sig < harness::kSignalLimit; ++sig) {
        struct sigaction action {};
        if (sig == SIGKILL || sig == SIGSTOP || sigaction(sig, nullptr, &action) == 0 ||
            errno != EINVAL) {
            continue;
        }
#if defined(GOODRECORD_KERNEL_HANDLER_FIRST)
        harness::KernelSigaction before{};
        if (harness::kernel_sigaction(sig, nullptr, &before) == -1) {
            continue; // the kernel knows no such signal either
        }
        harness::KernelSigaction ignored{};
        ignored.handler = SIG_IGN;
        harness::KernelSigaction after{};
        const bool set = harness::kernel_sigaction(sig, &ignored, nullptr) == 0;
        const int error = errno;
        const bool read = set && harness::kernel_sigaction(sig, nullptr, &after) == 0;
        (void)harness::kernel_sigaction(sig, &before, nullptr);
        const std::string refused = "the C library's sigaction refuses " +
                                    harness::signal_name(sig) + ", and the system call ";
        if (!set) {
            return refused + "rt_sigaction refuses SIG_IGN for it: " + std::strerror(error);
        }
        if (!read || after.handler != SIG_IGN) {
            return refused + "rt_sigaction takes SIG_IGN for it, but then does not say so";
        }
#else
        unset += " " + std::to_string(sig);
#endif
    }
    if (!unset.empty()) {
        return "the C library's sigaction refuses the signals" + unset +
               ", which the suite can't ignore, nor the control program ask about, through the "
               "system call here: it knows the kernel's struct sigaction only on Linux, for "
               "x86-64, i386, arm and aarch64";
    }
    return "";
}

std::string probe(Feature feature)
{
    switch (feature) {
    case Feature::Tracing:
        return probe_tracing();
    case Feature::FaultInjection:
        return probe_fault_injection();
    case Feature::LimitOfARunningProgram:
        return probe_limit_of_a_running_program();
    case Feature::ComparableTraces:
        return probe_comparable_traces();
    case Feature::PseudoTerminal:
        return probe_pseudo_terminal();
    case Feature::DevTty:
        return probe_dev_tty();
    case Feature::DevFull:
        return probe_dev_full();
    case Feature::ImportList:
        return probe_import_list();
    case Feature::Groff:
        return probe_tool("groff", config::kGroff);
    case Feature::Mandoc:
        return probe_tool("mandoc", config::kMandoc);
    case Feature::RunsFromTheBuildTree:
        return probe_runs_from_the_build_tree();
    case Feature::StartWithStandardErrorClosed:
        return probe_start_with_standard_error_closed();
    case Feature::StartWritesNoFile:
        return probe_start_writes_no_file();
    case Feature::CheapStart:
        return probe_cheap_start();
    case Feature::ChosenArgv0:
        return probe_chosen_argv0();
    case Feature::SignalsOfTheCLibrary:
        return probe_signals_of_the_c_library();
    }
    throw std::invalid_argument("probes: no probe for this feature");
}

} // namespace

const std::string &why_missing(Feature feature)
{
    // The tests run one at a time, on the main thread. A probe that throws,
    // since a step of the suite's own failed, leaves no answer: the test
    // that asked fails, and the next one asks again.
    static std::map<Feature, std::string> found;
    const auto known = found.find(feature);
    return known != found.end() ? known->second
                                : found.emplace(feature, probe(feature)).first->second;
}

std::string why_missing(const std::vector<Feature> &features)
{
    for (const Feature feature : features) {
        if (const std::string &why = why_missing(feature); !why.empty()) {
            return why;
        }
    }
    return "";
}

namespace {

std::string limit_text(decltype(RLIMIT_FSIZE) resource, const char *name)
{
    rlimit limit{};
    if (getrlimit(resource, &limit) == -1) {
        return std::string(name) + " can't be read";
    }
    const auto text = [](rlim_t value) {
        return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value);
    };
    return std::string(name) + " is " + text(limit.rlim_cur) + ", which its hard limit of " +
           text(limit.rlim_max) + " keeps there";
}

} // namespace

std::string why_no_room_for_a_run(int descriptors)
{
    // Reckoned afresh at each call, from the limit and the descriptors open
    // now, so that no earlier test, nor an earlier round, changes the
    // answer; and without a run, so that no step of the suite's own is
    // taken for the limit's.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == -1) {
        throw harness::SuiteError(errno, "getrlimit RLIMIT_NOFILE");
    }
    // Past 2^20 a limit leaves room; a count goes no higher.
    constexpr rlim_t kPlenty = rlim_t{1} << 20;
    if (limit.rlim_cur >= kPlenty) {
        return "";
    }
    const int soft = static_cast<int>(limit.rlim_cur);
    const int needed = descriptors + harness::Child::kStartDescriptors;
    const int free = harness::free_below(soft, needed);
    if (free >= needed) {
        return "";
    }
    const int open = soft - free;
    return harness::limit_values(RLIMIT_NOFILE, "RLIMIT_NOFILE") + ": " + std::to_string(open) +
           " descriptors are open below it, and the test needs " + std::to_string(needed) +
           " more at once: " + std::to_string(descriptors) + " of its own, and " +
           std::to_string(harness::Child::kStartDescriptors) + " for a run as it starts";
}

std::string why_no_room_for_file(unsigned long long bytes, const std::string &what)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) == -1 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur >= bytes) {
        return "";
    }
    return limit_text(RLIMIT_FSIZE, "RLIMIT_FSIZE") + ", and " + what + " takes up to " +
           std::to_string(bytes) + " bytes";
}

std::string why_no_room_for_arguments(const harness::Launch &launch)
{
    // What fits is the kernel's to say, and sysconf's figure is only a
    // floor (musl's is a constant), so the empty program is started with
    // the same arguments and environment.
    try {
        (void)programs::run_on_target(programs::kEmptyProgram, launch);
    } catch (const harness::StartError &e) {
        if (e.code() != std::errc::argument_list_too_long) {
            throw;
        }
        unsigned long long bytes = 0;
        for (const std::string &arg : launch.args) {
            bytes += arg.size() + 1;
        }
        return "the hard limits leave too little argument space for " +
               std::to_string(launch.args.size()) + " arguments of " + std::to_string(bytes) +
               " bytes in all: starting the empty program with them, " + e.what() +
               "; sysconf(_SC_ARG_MAX) gives " + std::to_string(sysconf(_SC_ARG_MAX)) + ", and " +
               limit_text(RLIMIT_STACK, "RLIMIT_STACK") +
               " (Linux gives exec a quarter of the stack limit)";
    }
    return "";
}

} // namespace probes

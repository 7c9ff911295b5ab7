// SPDX-License-Identifier: MIT
#include "programs.hpp"

#include <filesystem>
#include <stdexcept>

namespace programs {

// Puts together the command that starts a program on the target, then runs it. The configured
// emulator's words come first, then its option for a chosen argv[0], then the program. The
// emulator's kind is told from the file name of its first word alone.
Emulator emulator()
{
    if (config::kEmulator.empty()) {
        return Emulator::None;
    }
    const std::string name = std::filesystem::path(config::kEmulator.front()).filename().string();
    if (name.rfind("qemu-", 0) == 0) {
        return Emulator::QemuUser;
    }
    // ld-linux-x86-64.so.2, ld-linux.so.2, ld-musl-armhf.so.1, ld64.so.2, ld.so.1
    if (name.rfind("ld", 0) == 0 && name.find(".so") != std::string::npos) {
        return Emulator::DynamicLoader;
    }
    return Emulator::Unknown;
}

std::vector<std::string> on_target(const std::string &program, harness::Launch &launch)
{
    std::vector<std::string> command = config::kEmulator;
    // With no name chosen, even an Unknown emulator will do, as no option is needed.
    if (!command.empty() && launch.name) {
        const Emulator kind = emulator();
        if (kind != Emulator::QemuUser && kind != Emulator::DynamicLoader) {
            throw std::invalid_argument("argv[0] can't be set under the emulator " +
                                        command.front());
        }
        // glibc's loader takes --argv0 since 2.33; the probe for ChosenArgv0
        // finds out whether the one in use does.
        command.insert(command.end(),
                       {kind == Emulator::QemuUser ? "-0" : "--argv0", *launch.name});
        launch.name.reset();
    }
    command.push_back(program);
    return command;
}

// Takes launch by value because on_target may clear its name, which must happen before
// harness::run reads it; the caller's launch keeps the name for another run.
harness::Result run_on_target(const std::string &program, harness::Launch launch)
{
    const std::vector<std::string> command = on_target(program, launch);
    return harness::run(command, launch);
}

harness::Result run_goodrecord(const harness::Launch &launch)
{
    return run_on_target(kProgram, launch);
}

} // namespace programs

// SPDX-License-Identifier: MIT
// A program that the suite starts gets the standard streams that its launch
// names and no other descriptor, whatever the suite inherited without
// close-on-exec from its own parent, above its soft limit too.

#include "suite.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <fcntl.h>
#include <sys/resource.h>

namespace {

// Where the descriptor above the soft limit goes: at the highest number that
// the limit allows, or at 4095 under a larger limit, which spares the kernel
// a table that size. The soft limit is then lowered to that number for the
// run, so that the descriptor lies above it, as one that a parent with a
// higher limit left does.
int above_number()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == -1 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > 4096) {
        return 4095;
    }
    return static_cast<int>(limit.rlim_cur) - 1;
}

// Three descriptors without FD_CLOEXEC, as a careless parent leaves them: at
// the lowest number that is free, at the highest that the lowered limit
// allows, and above it. The one above is made first, closed on exec until
// the control run has run, since only a number below the soft limit can be
// made. With their source, four are held. Lowered to the one above, the
// soft limit takes away only the number that it holds, where the limit was
// 4096 or less. Under a larger limit it leaves 4095 numbers, room enough
// for a run.
struct Inherited {
    static constexpr int kDescriptors = 4 * harness::Fd::kDescriptors;

    harness::Fd source = harness::open_or_throw("/dev/null", O_RDONLY);
    harness::Fd above{fcntl(source.get(), F_DUPFD_CLOEXEC, above_number())};
    std::optional<harness::SoftDescriptorLimit> lowered;
    harness::Fd lowest;
    harness::Fd highest;

    // Once the control run has run.
    void inherit()
    {
        lowest.reset(fcntl(source.get(), F_DUPFD, 0));
        highest.reset(fcntl(source.get(), F_DUPFD, above.get() - 1));
        if (above.is_open() && fcntl(above.get(), F_SETFD, 0) == -1) {
            above.reset();
        }
    }
};

class InheritedDescriptors : public suite::Test {
  public:
    InheritedDescriptors() : suite::Test(Inherited::kDescriptors) {}
};

// The control run, before the descriptors are left open, shows what this
// build's C library, loader or emulator open of their own under the same
// limit; the run with them open must show the same.
TEST_F(InheritedDescriptors, AreNotPassedOnToTheProgram)
{
    Inherited inherited;
    ASSERT_TRUE(inherited.above.is_open())
        << "the test could not open descriptor " << above_number();
    inherited.lowered.emplace(inherited.above.get());
    const harness::Result control = suite::run_on_target(suite::kDescriptorList, {});
    ASSERT_ENDS_AS(control, outcome::exits_with(0));
    const std::vector<std::string> own = harness::lines_of(control.out);
    ASSERT_GE(own.size(), 3U) << control.report();
    EXPECT_EQ(std::vector<std::string>(own.begin(), own.begin() + 3),
              (std::vector<std::string>{"0", "1", "2"}))
        << "the control run lacks a standard stream:\n"
        << control.report();

    inherited.inherit();
    ASSERT_TRUE(inherited.lowest.is_open() && inherited.highest.is_open() &&
                inherited.above.is_open())
        << "the test could not open its descriptors";
    const harness::Result r = suite::run_on_target(suite::kDescriptorList, {});
    inherited.lowered.reset();
    ASSERT_ENDS_AS(r, outcome::exits_with(0));
    EXPECT_EQ(r.out, control.out) << "with descriptors " << inherited.lowest.get() << " and "
                                  << inherited.highest.get() << ", and " << inherited.above.get()
                                  << " above the soft limit, open in the suite without "
                                     "close-on-exec, the program had other descriptors than the "
                                     "control run:\n"
                                  << r.report() << "the control run:\n"
                                  << control.report();
}

} // namespace

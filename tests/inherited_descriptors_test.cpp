// SPDX-License-Identifier: MIT
// A program that the suite starts gets the standard streams that its launch
// names and no other descriptor, whatever the suite inherited without
// close-on-exec from its own parent.

#include "suite.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

namespace {

// Two descriptors without FD_CLOEXEC, as a careless parent leaves them: at
// the lowest number that is free, and at the highest that the limit allows,
// or 4095 under a larger limit, which spares the kernel a table that size.
struct Inherited {
    static constexpr int kDescriptors = 3 * harness::Fd::kDescriptors;

    harness::Fd source = harness::open_or_throw("/dev/null", O_RDONLY);
    harness::Fd lowest{fcntl(source.get(), F_DUPFD, 0)};
    harness::Fd highest{fcntl(source.get(), F_DUPFD, highest_number())};

    static int highest_number()
    {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) == -1 || limit.rlim_cur == RLIM_INFINITY ||
            limit.rlim_cur > 4096) {
            return 4095;
        }
        return static_cast<int>(limit.rlim_cur) - 1;
    }
};

class InheritedDescriptors : public suite::Test {
  public:
    InheritedDescriptors() : suite::Test(Inherited::kDescriptors) {}
};

// The control run, before the descriptors are open, shows what this build's
// C library, loader or emulator open of their own; the run with them open
// must show the same.
TEST_F(InheritedDescriptors, AreNotPassedOnToTheProgram)
{
    const harness::Result control = suite::run_on_target(suite::kDescriptorList, {});
    ASSERT_ENDS_AS(control, outcome::exits_with(0));
    const std::vector<std::string> own = harness::lines_of(control.out);
    ASSERT_GE(own.size(), 3U) << control.report();
    EXPECT_EQ(std::vector<std::string>(own.begin(), own.begin() + 3),
              (std::vector<std::string>{"0", "1", "2"}))
        << "the control run lacks a standard stream:\n"
        << control.report();

    const Inherited inherited;
    ASSERT_TRUE(inherited.lowest.is_open() && inherited.highest.is_open())
        << "the test could not open its descriptors";
    const harness::Result r = suite::run_on_target(suite::kDescriptorList, {});
    ASSERT_ENDS_AS(r, outcome::exits_with(0));
    EXPECT_EQ(r.out, control.out) << "with descriptors " << inherited.lowest.get() << " and "
                                  << inherited.highest.get()
                                  << " open in the suite, without close-on-exec, the program "
                                     "had other descriptors than the control run:\n"
                                  << r.report() << "the control run:\n"
                                  << control.report();
}

} // namespace

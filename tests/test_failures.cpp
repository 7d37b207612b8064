// The two reports' texts: the failure report, and the last-resort report
// with its full-stop rule.
#include "list/failures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

TEST(Reports, TheFailureReportIsClassColonMessageAndCrLf) {
    EXPECT_EQ(failure_report(failure::write()), "EWriteError: Stream write error\r\n");
    EXPECT_EQ(failure_report(failure::index(-1)),
              "EStringListError: List index out of bounds (-1)\r\n");
}

TEST(Reports, TheLastResortReportEndsTheMessageWithOneFullStop) {
    struct Case {
        const char* name;
        EInOutError failure;
        std::string message_line;
    };
    const Case cases[] = {
        {"a message without a full stop gains one", failure::in_out(105), "I/O error 105."},
        {"a message with one keeps it", EInOutError("Disk full."), "Disk full."},
        {"an empty message is a full stop", EInOutError(""), "."},
    };
    // The address in two hex digits for each byte of a pointer: 16 on a
    // 64-bit system, 8 on a 32-bit one.
    const std::string address = std::string(2 * sizeof(std::uintptr_t) - 4, '0') + "1A2B";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(last_resort_report(c.failure, "Quorvel.exe", 0x1A2B),
                  "Exception EInOutError in module Quorvel.exe at " + address + ".\r\n" +
                      c.message_line + "\r\n\r\n");
    }
}

TEST(Reports, TheLastResortReportShowsTheWholeAddress) {
    const std::uintptr_t highest = ~std::uintptr_t{0};
    EXPECT_EQ(last_resort_report(EInOutError("x."), "Quorvel", highest),
              "Exception EInOutError in module Quorvel at " +
                  std::string(2 * sizeof(std::uintptr_t), 'F') + ".\r\nx.\r\n\r\n");
}

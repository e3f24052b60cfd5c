// A moment the database writes, shown as Lima's wall clock whatever the PC's zone, and a text that
// is no such moment shown as it came.
#include <gtest/gtest.h>

#include <string>

#include "frame/localtime.h"

namespace {

TEST(FechaHoraLima, TheDatabasesMomentAsLimasClock) {
    struct Caso {
        const char* que;
        std::string marca, lima;
    } casos[] = {
        {"PostgREST's form, microseconds and a UTC offset", "2026-12-18T05:31:48.123456+00:00", "18/12/2026 00:31:48"},
        {"the database's text form, an hour offset alone", "2026-12-18 15:04:05+00", "18/12/2026 10:04:05"},
        {"before five in the morning UTC is the day before in Lima", "2026-12-18T04:59:59Z", "17/12/2026 23:59:59"},
        {"across a new year", "2027-01-01T02:00:00+00:00", "31/12/2026 21:00:00"},
        {"across the end of a leap February", "2028-03-01T03:00:00+00:00", "29/02/2028 22:00:00"},
        {"a moment already in Lima's offset stays on its clock", "2026-07-09T08:15:00-05:00", "09/07/2026 08:15:00"},
        {"another offset is turned to Lima's", "2026-07-09T08:15:00+05:30", "08/07/2026 21:45:00"},
        {"no offset: the database's UTC", "2026-07-09T08:15:00", "09/07/2026 03:15:00"},
        {"not a moment: as it came", "ayer", "ayer"},
        {"an empty text", "", ""},
        {"a date with a month that is none", "2026-13-01T00:00:00Z", "2026-13-01T00:00:00Z"},
        {"a damaged offset", "2026-07-09T08:15:00+xx", "2026-07-09T08:15:00+xx"},
    };
    for (const Caso& c : casos) EXPECT_EQ(qz::fechaHoraLima(c.marca), c.lima) << c.que;
}

}  // namespace

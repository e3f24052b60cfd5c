// Test support: the real ERP program started as a suite needs it: over a database, or without one
// as the suites of its listener and its routing use it (the built-in company profile, no browser,
// a fresh profile folder).
#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace qztest {

// Starts the program with its local data folder at `home`, no browser, no settings file and these
// settings ("NAME=value"), and reads the port it announces; a failure is a test failure (call it
// under ASSERT_NO_FATAL_FAILURE). Standard error goes to home + "/erp.log".
void arrancarErp(Child& child, int& port, const std::string& home, const std::vector<std::string>& ajustes,
                 std::chrono::milliseconds espera);

// Signs in to the program on `port` as the login page does and returns the session cookie
// ("quirsola_session=…"); on any other answer, "" and a test failure that shows it.
std::string iniciarSesion(int port, const std::string& usuario, const std::string& clave);

struct ErpSinBase {
    Child child;
    int port = 0;
    std::string home;  // its LOCALAPPDATA; standard error goes to home + "/erp.log"

    // Starts the program and reads the port it announces; a failure is a test failure.
    void start(const std::string& prefix);
};

}  // namespace qztest

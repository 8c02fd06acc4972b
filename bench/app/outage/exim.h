#pragma once

// A real Exim primary (tests/app/exim_server.h) as several scenarios use it: final destination
// of the 300 domains of traffic.h, refusing each unknown recipient after the delay of the
// common MX recipe (20 s for a message's first refusal, 10 s more for each before it since
// MAIL), unless a scenario has it refuse them at once, and accepting known ones at once, with
// its own limits as shipped (20 connections for all clients, each greeted with 421 beyond)
// unless a scenario sets more of its main configuration. Exim needs root.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "exim_server.h"
#include "harness.h"

namespace outage {

// The Exim, each of its domains with the mailboxes, extra_main added to its main
// configuration (one option set twice stops Exim), an unknown recipient refused after
// unknown_delay (Exim's expanded "delay =" value; "0s": at once); none when it does not run,
// which is said on standard output after the scenario's name.
std::unique_ptr<apptest::EximServer> many_domains_exim(
    const std::string& scenario, const std::set<std::string>& mailboxes, const std::string& extra_main = "",
    const std::string& unknown_delay = apptest::EximServer::tarpit_delay);

// Runs the program on the Exim, each of its domains with the mailboxes, on the traffic made
// for its port, the start at_start in. extra_main: lines of Exim's main configuration beyond
// the fixture's (one option set twice stops Exim). When Exim does not run, says so on
// standard output after the scenario's name.
void run_on_many_domains_exim(const std::string& program, const shown& how, const std::set<std::string>& mailboxes,
                              const std::function<std::vector<request>(std::uint16_t port)>& traffic,
                              clock_type::duration at_start = 0s, const std::string& extra_main = "");

}  // namespace outage

// Central scripts: plain text, one command a line, '#' starts a comment. Every line is checked
// before the run; then each runs in its turn in simulated time and its result is a line of the
// timeline. The commands, with the usages of their table in central_script.cpp (an argument in
// brackets may be left out):
//
//   scan [MS]                          connect [public|random|rpa] [ADDR]
//   mtu N                              discover
//   read HANDLE|UUID                   write HANDLE|UUID HEX
//   write-cmd HANDLE|UUID HEX          prepare-write HANDLE OFFSET HEX
//   execute [cancel]                   subscribe UUID
//   unsubscribe UUID                   update-params MIN MAX LATENCY TIMEOUT
//   phy 1m|2m|any                      data-length OCTETS
//   wait MS                            disconnect
//   reset                              pair [legacy|sc] [passkey N]
//   encrypt                            forget
//   identity public|static ADDR
//   and the board commands (sim/script.h)
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "sim/central.h"
#include "sim/simulator.h"

namespace sim {

struct ScriptLine {
    int number = 0;
    std::string text;
    std::vector<std::string> words;
};

struct Script {
    std::string name; // file name, or "<stdin>"
    std::vector<ScriptLine> lines;
};

// Reads and checks a script; on a bad line, `error` says "NAME:LINE: what is wrong".
bool parse_script(std::istream &in, const std::string &name, Script &out, std::string &error);
// Checks one line's words; empty when they are good.
std::string check_script_line(const std::vector<std::string> &words);

struct ScriptOutcome {
    bool completed = false; // every line ran
    int stopped_at = 0;     // the line that did not run, when not completed
    std::string why;
};

// Runs the script until it ends or simulated time reaches `end`.
ScriptOutcome run_script(const Script &script, Simulator &sim, Central &central, Time end);

} // namespace sim

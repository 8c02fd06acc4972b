#pragma once

// The shapes most commands share, each defining one member function of cgp::CLI from its
// command word, so that the command files read as tables. Private to the command files.
//
//   GET: DataSet f()                     "Word"
//   GET_TEXT: std::string f()            "Word"
//   DO: void f()                         "Word"
//   GET_BY_NAME: DataSet f(name)         "Word" name
//   GET_TEXT_BY_NAME: std::string f(name)
//   DO_BY_NAME: void f(name)             "Word" name
//   GET_BY_OPTIONAL_NAME: DataSet f(name)   "Word" [name]
//   SET: void f(value)                   "Word" value (of the given type, with content)
//   SET_BY_NAME: void f(name, value)     "Word" name value
//   SET_BY_OPTIONAL_NAME: void f(name, value)  "Word" [name] value
//   DO_BY_NAMES: void f(name, other)    "Word" name keyword other
//   DO_BY_QUOTED: void f(text)           "Word" "text"
//   GET_BY_QUOTED: DataSet f(text)       "Word" "text"

#include "cgp/cli/cli.h"
#include "cgp/cli/command_line.h"

#define CLI_GET(method, command) \
    DataSet CLI::method() { return fetch(CommandLine(command)); }
#define CLI_GET_TEXT(method, command) \
    std::string CLI::method() { return fetch_text(CommandLine(command)); }
#define CLI_DO(method, command) \
    void CLI::method() { run(CommandLine(command)); }
#define CLI_GET_BY_NAME(method, command) \
    DataSet CLI::method(const std::string& name) { return fetch(CommandLine(command).name(name)); }
#define CLI_GET_TEXT_BY_NAME(method, command) \
    std::string CLI::method(const std::string& name) { return fetch_text(CommandLine(command).name(name)); }
#define CLI_DO_BY_NAME(method, command) \
    void CLI::method(const std::string& name) { run(CommandLine(command).name(name)); }
#define CLI_GET_BY_OPTIONAL_NAME(method, command) \
    DataSet CLI::method(const std::string& name) { return fetch(CommandLine(command).optional_name(name)); }
#define CLI_SET(method, command, type) \
    void CLI::method(const DataSet& value) { run(CommandLine(command).data(value, type)); }
#define CLI_SET_BY_NAME(method, command, type) \
    void CLI::method(const std::string& name, const DataSet& value) { \
        run(CommandLine(command).name(name).data(value, type)); \
    }
#define CLI_SET_BY_OPTIONAL_NAME(method, command, type) \
    void CLI::method(const std::string& name, const DataSet& value) { \
        run(CommandLine(command).optional_name(name).data(value, type)); \
    }
#define CLI_DO_BY_NAMES(method, command, keyword) \
    void CLI::method(const std::string& name, const std::string& new_name) { \
        run(CommandLine(command).name(name).word(keyword).name(new_name)); \
    }
#define CLI_DO_BY_QUOTED(method, command) \
    void CLI::method(const std::string& text) { run(CommandLine(command).quoted(text)); }
#define CLI_GET_BY_QUOTED(method, command) \
    DataSet CLI::method(const std::string& text) { return fetch(CommandLine(command).quoted(text)); }

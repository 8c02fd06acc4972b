// The static helpers of the session: data conversions, argument checks, the user-facing
// text of a failure and the credential probe.

#include <algorithm>
#include <string_view>

#include "cgp/cli/cli.h"
#include "cgp/cli/command_line.h"
#include "lar/text.h"

namespace cgp {

namespace {

// These are the characters an argument may use and still go bare. Any other character makes
// needs_quoting true.
constexpr char bare_characters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@.-";
// This code and the text below, together, mark a refused login that verify_credentials still
// counts as correct credentials.
constexpr std::uint32_t code_account_disabled = 536;
constexpr char account_disabled_text[] = "access to this account is disabled";

}  // namespace

DataSet CLI::parse_data(const std::string& text) { return DataSet::from_string(text); }

std::string CLI::format_data(const DataSet& value) { return cgp::format_data(value); }

std::string CLI::format_string(const std::string& text) { return cgp::format_string(text); }

bool CLI::needs_quoting(const std::string& text) {
    return text.empty() || text.find_first_not_of(bare_characters) != std::string::npos;
}

void CLI::check_argument(const std::string& text) { require_text(text); }

void CLI::check_argument(const DataSet& value, int type) { require_value(value, type); }

// This must be called inside a catch handler, because the bare throw rethrows the exception being
// handled. An exception of a type not listed here propagates to the caller.
std::string CLI::current_error_message() {
    try {
        throw;
    } catch (const lar::InvalidLoginException&) {
        return "Invalid username or password";
    } catch (const lar::ProtocolException& failure) {
        return failure.get_message();
    } catch (const lar::UnableToConnectException&) {
        return "Unable to connect to server";
    } catch (const lar::ConnectionResetException&) {
        return "Connection with the server has reset";
    } catch (const lar::SocketException&) {
        return "Unhandled error";
    }
}

// Opens a full session to the default host and port, then quits. no_error is false whenever a
// lar::Exception was caught. Other exception types propagate. The result is true also for code 536
// when the message contains the disabled text, ignoring case.
bool CLI::verify_credentials(const std::string& user, const std::string& password, int login_mode,
                             std::string& error, bool& no_error) {
    no_error = true;
    error.clear();
    try {
        CLI session(default_host, default_port, user, password, login_mode);
        session.quit();
        return true;
    } catch (const lar::Exception& failure) {
        no_error = false;
        const std::string message = lar::to_lower(failure.get_message());
        if (failure.get_code() == code_account_disabled &&
            message.find(lar::to_lower(account_disabled_text)) != std::string::npos)
            return true;  // the credentials are right; the account is disabled
        error = failure.get_message();
        return false;
    }
}

// Same probe, for callers that do not need no_error.
bool CLI::verify_credentials(const std::string& user, const std::string& password, int login_mode,
                             std::string& error) {
    bool no_error = false;
    return verify_credentials(user, password, login_mode, error, no_error);
}

}  // namespace cgp

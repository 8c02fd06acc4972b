#pragma once

// The exception classes of the lar and cgp code, and the macro that declares more of them.
// An exception owns copies of its message and code; it is thrown by value and caught by
// reference, and what() stays valid as long as the exception object lives. No shared
// state: any thread may build, throw and copy them.

#include <cstdint>
#include <exception>
#include <string>

namespace lar {

// Base of every exception of the lar and cgp namespaces: a message and a numeric code.
class Exception : public std::exception {
public:
    Exception() = default;
    explicit Exception(std::uint32_t code) : code(code) {}
    Exception(std::string message, std::uint32_t code) : message(std::move(message)), code(code) {}
    Exception(const Exception&) = default;
    Exception& operator=(const Exception&) = default;
    ~Exception() override = default;

    const char* what() const noexcept override { return message.c_str(); }
    virtual const std::string& get_message() const { return message; }
    virtual std::uint32_t get_code() const { return code; }

private:
    std::string message;
    std::uint32_t code = 0;
};

}  // namespace lar

// Declares an exception class that adds no data: built without arguments it carries its
// own class name as message and code 0.
#define LAR_DECLARE_EXCEPTION(Name, Base) \
    class Name : public Base { \
    public: \
        Name() : Base(#Name, 0) {} \
        Name(std::string message, std::uint32_t code) : Base(std::move(message), code) {} \
    }

namespace lar {

LAR_DECLARE_EXCEPTION(SocketException, Exception);
LAR_DECLARE_EXCEPTION(ProtocolException, SocketException);
LAR_DECLARE_EXCEPTION(InvalidLoginException, ProtocolException);
LAR_DECLARE_EXCEPTION(InvalidServerResponseException, ProtocolException);
LAR_DECLARE_EXCEPTION(InvalidServerPromptException, ProtocolException);
LAR_DECLARE_EXCEPTION(UnableToConnectException, SocketException);
LAR_DECLARE_EXCEPTION(ConnectionResetException, SocketException);
LAR_DECLARE_EXCEPTION(UnableToResolveAddressException, SocketException);
LAR_DECLARE_EXCEPTION(PortAlreadyUsedException, SocketException);

}  // namespace lar

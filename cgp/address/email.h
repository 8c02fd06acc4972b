#pragma once

// An address written as user@domain into a log line or any other stream:
//
//     lar::logline() << "Trying to route " << cgp::EMail(address);

#include <ostream>
#include <string>
#include <utility>

#include "lar/stream_func.h"

namespace cgp {

// An address as split_address builds it: user, then domain.
using address_pair = std::pair<std::string, std::string>;

// Points into the pair it was built from, so it must not outlive that pair.
class EMail : public lar::ostream_func {
public:
    explicit EMail(const address_pair& address) : user(&address.first), domain(&address.second) {}
    std::ostream& print(std::ostream& out) const override;
    ~EMail() override = default;

    const std::string* user;
    const std::string* domain;
};

}  // namespace cgp

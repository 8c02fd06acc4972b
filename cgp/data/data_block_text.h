#pragma once

// The text a data block is written as: its bytes in base64, on one line. The empty block is
// written as "====", which the reader decodes to no bytes ("[]" would not read as a block).

#include <string>

namespace cgp {

std::string data_block_text(const std::string& bytes);

}  // namespace cgp

/*
 * Turns a data block's bytes into its one-line base64 text form.
 */
#include "cgp/data/data_block_text.h"

#include "lar/base64.h"

namespace cgp {

std::string data_block_text(const std::string& bytes) {
    if (bytes.empty()) return "====";
    return lar::base64_encode(bytes);
}

}  // namespace cgp

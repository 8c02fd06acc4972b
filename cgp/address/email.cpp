/*
 * Writes the referenced user, an @ and the referenced domain to the stream.
 */
#include "cgp/address/email.h"

namespace cgp {

std::ostream& EMail::print(std::ostream& out) const { return out << *user << '@' << *domain; }

}  // namespace cgp

#include "model/classic_numbers.hpp"

#include <locale.h>

namespace tarvo {

namespace {

locale_t classic_locale() {
    // Made once and kept for the life of the process; "C" is built in, so this cannot fail.
    static const locale_t classic = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return classic;
}

}  // namespace

ClassicNumbers::ClassicNumbers() : previous_(uselocale(classic_locale())) {}

ClassicNumbers::~ClassicNumbers() { uselocale(static_cast<locale_t>(previous_)); }

}  // namespace tarvo

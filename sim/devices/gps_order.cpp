/*
 * Turns the text of a sentence-order setting into a checked list of sentence types, and such lists
 * back into text for messages. Two constant tables drive it: the types a list may pick from, and
 * the named orders, the first of which is the default. parse_sentence_order looks for a name first
 * and only then splits the text at '+'. Both it and check_sentence_order refuse an empty order and
 * a repeated type, so an order built by hand can be held to the same rule.
 */
#include "sim/devices/gps_order.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace sim {
namespace {

constexpr SentenceType ALL_TYPES[] = {SentenceType::GGA, SentenceType::RMC, SentenceType::VTG,
                                      SentenceType::GSA, SentenceType::GSV, SentenceType::GLL};

// The cast to unsigned char is needed because std::toupper is undefined for a negative char, which
// a non-ASCII byte can be.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

const char* sentence_type_name(SentenceType t) {
    switch (t) {
        case SentenceType::GGA:
            return "GGA";
        case SentenceType::RMC:
            return "RMC";
        case SentenceType::VTG:
            return "VTG";
        case SentenceType::GSA:
            return "GSA";
        case SentenceType::GSV:
            return "GSV";
        case SentenceType::GLL:
            return "GLL";
    }
    return "?";
}

// default_sentence_order takes the front entry, so moving a row here changes the default.
const std::vector<NamedSentenceOrder>& named_sentence_orders() {
    using T = SentenceType;
    static const std::vector<NamedSentenceOrder> orders = {
        {"rmc-first", {T::RMC, T::VTG, T::GGA, T::GSA, T::GSV, T::GLL}, "u-blox M8, Quectel L76"},
        {"gga-first", {T::GGA, T::GSA, T::GSV, T::RMC, T::VTG, T::GLL}, "older SiRF-style receivers"},
    };
    return orders;
}

SentenceOrder default_sentence_order() { return named_sentence_orders().front().order; }

const SentenceOrder& sentence_types() {
    static const SentenceOrder all(std::begin(ALL_TYPES), std::end(ALL_TYPES));
    return all;
}

std::string sentence_order_text(const SentenceOrder& order) {
    std::string s;
    for (SentenceType t : order) s += (s.empty() ? "" : ", ") + std::string(sentence_type_name(t));
    return s;
}

std::string sentence_order_accepted() {
    std::string s;
    for (const NamedSentenceOrder& o : named_sentence_orders())
        s += std::string(o.name) + " (" + sentence_order_text(o.order) + ": " + o.like + "), ";
    return s + "or sentence types joined by + (" + sentence_order_text(sentence_types()) +
           "; such as GGA+RMC)";
}

void check_sentence_order(const SentenceOrder& order) {
    if (order.empty()) throw std::invalid_argument("a sentence order needs at least one sentence type");
    // Searches only the part before it: find returns it itself when no earlier element is equal.
    for (auto it = order.begin(); it != order.end(); ++it)
        if (std::find(order.begin(), it, *it) != it)
            throw std::invalid_argument(std::string(sentence_type_name(*it)) + " appears twice in the order");
}

SentenceOrder parse_sentence_order(const std::string& text) {
    auto fail = [&](const std::string& why) -> SentenceOrder {
        throw std::invalid_argument("sentence order '" + text + "': " + why +
                                    "; accepted: " + sentence_order_accepted());
    };
    if (text.empty()) return fail("empty");
    // Names match exactly, while the types below match in any case: 'rmc+GGA' parses, 'RMC-first'
    // does not.
    for (const NamedSentenceOrder& o : named_sentence_orders())
        if (text == o.name) return o.order;
    SentenceOrder order;
    std::size_t pos = 0;
    while (true) {
        const auto plus = text.find('+', pos);
        const std::string item = text.substr(pos, plus == std::string::npos ? std::string::npos : plus - pos);
        // Catches a leading, doubled or trailing '+': 'GGA+' leaves pos at the end of the text,
        // where substr gives an empty item.
        if (item.empty()) return fail("a sentence type is missing");
        const auto t = std::find_if(std::begin(ALL_TYPES), std::end(ALL_TYPES),
                                    [&](SentenceType x) { return upper(item) == sentence_type_name(x); });
        if (t == std::end(ALL_TYPES)) {
            // A single word could have been meant as a name, so its message mentions both.
            if (plus == std::string::npos && pos == 0)
                return fail("neither an order name nor a sentence type");
            return fail("unknown sentence type '" + item + "'");
        }
        if (std::find(order.begin(), order.end(), *t) != order.end())
            return fail(std::string(sentence_type_name(*t)) + " appears twice");
        order.push_back(*t);
        if (plus == std::string::npos) return order;
        pos = plus + 1;
    }
}

}  // namespace sim

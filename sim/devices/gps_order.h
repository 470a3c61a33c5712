// The order of the built-in GPS receiver's sentences within each second,
// and the one description of that setting: the names it takes, what each
// stands for, and the message both front-ends give for a bad one (the
// command line's `--gps NAME=SOURCE,order=ORDER`, a scenario file's
// `gps_order = "ORDER"`).
//
// Receivers differ here, and it matters to firmware that hunts for one
// sentence with a slow pass structure: multi-constellation modules of the
// u-blox NEO-M8 and Quectel L76 kind start each second with RMC and VTG and
// send GGA third; older SiRF-style receivers start it with GGA.
#pragma once

#include <string>
#include <vector>

namespace sim {

// NMEA 0183 sentence types the built-in receiver can send. GSA stands for
// its one or two GSA sentences, GSV for all its satellite views.
enum class SentenceType { GGA, RMC, VTG, GSA, GSV, GLL };
using SentenceOrder = std::vector<SentenceType>;

const char* sentence_type_name(SentenceType);  // "GGA"

// Where the setting is given: `--gps NAME=SOURCE,order=ORDER` and the
// [[board]] key `gps_order = "ORDER"`, both for model and flight: sources.
inline constexpr const char* GPS_ORDER_ELEMENT = "order";
inline constexpr const char* GPS_ORDER_KEY = "gps_order";

struct NamedSentenceOrder {
    const char* name;     // "rmc-first"
    SentenceOrder order;  // each type once
    const char* like;     // the receivers that send it
};
// rmc-first (the default) and gga-first.
const std::vector<NamedSentenceOrder>& named_sentence_orders();
SentenceOrder default_sentence_order();
// Every type, each once: what an explicit list picks from.
const SentenceOrder& sentence_types();

// A name of named_sentence_orders(), or sentence types joined by '+'
// ("GGA+RMC", any case): a subset of them in the order given, each at most
// once. std::invalid_argument "sentence order 'TEXT': what is wrong;
// accepted: ..." otherwise.
SentenceOrder parse_sentence_order(const std::string& text);
// At least one type, none twice; std::invalid_argument otherwise.
void check_sentence_order(const SentenceOrder&);
// "RMC, VTG, GGA, GSA, GSV, GLL"
std::string sentence_order_text(const SentenceOrder&);
// What parse_sentence_order takes, for help texts and error messages:
// "rmc-first (RMC, VTG, ...: u-blox M8, Quectel L76), gga-first (...),
// or sentence types joined by + (GGA, RMC, VTG, GSA, GSV, GLL)".
std::string sentence_order_accepted();

}  // namespace sim

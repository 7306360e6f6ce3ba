#pragma once
// The request-then-answer shape of most orders: the request body in one record, then the
// peer's answer (one int, most often) in a record of its own on the same connection.
#include "wire/BvStream.h"

namespace brev {
namespace wire {

// How far an exchange got: the caller logs the step that failed in its own words.
enum class Exchanged { Answered, RequestNotSent, NoAnswer };

// Sends `request` and ends its record, then reads `answer` and moves past the end of its
// record. The stream is left decoding.
template <class Request, class Answer>
Exchanged exchange(BvStream& s, const Request& request, Answer& answer) {
    s.encode();
    if (!request.encode(s) || !s.endofrecord(TRUE)) return Exchanged::RequestNotSent;
    s.decode();
    if (!answer.decode(s)) return Exchanged::NoAnswer;
    s.skiprecord();
    return Exchanged::Answered;
}

}  // namespace wire
}  // namespace brev

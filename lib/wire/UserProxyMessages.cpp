/*
 * Finds empty names in file lists, and carries one object behind its route word in functions that
 * set the stream's direction themselves and leave the record open.
 */
#include "wire/UserProxyMessages.h"

#include "core/Log.h"
#include "wire/BvStream.h"
#include "wire/Element.h"

namespace brev::wire {

bool ProxyFileLists::NoEmptyName::operator()() const {
    for (int i = 0; i < names.size(); i++) {
        if (names[i].empty()) {
            dprintfx(D_ALWAYS, "The list of files to %s holds an empty name at position %d.\n", which, i);
            return false;
        }
    }
    return true;
}

int encodeRoutedObject(BvStream& s, unsigned routeWord, Element& object) {
    s.encode();
    s.setRouteWord(routeWord);
    return s.route(routeWord) && s.route(object);
}

int decodeRoutedObject(BvStream& s, unsigned expected, Element& object) {
    s.decode();
    unsigned word = 0;
    if (!s.route(word)) return 0;
    if (word != expected) {
        dprintfx(D_ALWAYS, "The object's route word is 0x%08x, 0x%08x was expected.\n", word, expected);
        return 0;
    }
    // Only a matching word is handed to the stream, and that happens before the object is decoded.
    s.setRouteWord(word);
    return s.route(object);
}

}  // namespace brev::wire

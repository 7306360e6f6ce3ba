#include "wire/UserProxyMessages.h"

#include "core/Log.h"
#include "wire/BvStream.h"
#include "wire/Element.h"

namespace brev::wire {

int ProxyReply::encode(BvStream& s) {
    s.encode();
    int ok = s.route(value);
    if (ok && value == 0 && withTextOnZero) ok = s.route(text);
    return ok;
}

int ProxyReply::decode(BvStream& s) {
    s.decode();
    text = string();
    if (!s.route(value)) return 0;
    if (value == 0 && withTextOnZero) return s.route(text);
    return 1;
}

int ProxyFileLists::encode(BvStream& s) {
    s.encode();
    int ok = 1;
    if (mode & PROXY_READ) ok = ok && s.route(toRead);
    if (mode & PROXY_WRITE) ok = ok && s.route(toWrite);
    if (mode & PROXY_DELETE) ok = ok && s.route(toDelete);
    return ok;
}

namespace {
int noEmptyName(Vector<string>& v, const char* which) {
    for (int i = 0; i < v.size(); i++) {
        if (v[i].empty()) {
            dprintfx(D_ALWAYS, "The list of files to %s holds an empty name at position %d.\n", which, i);
            return 0;
        }
    }
    return 1;
}
}  // namespace

int ProxyFileLists::decode(BvStream& s) {
    s.decode();
    if ((mode & PROXY_READ) && !(s.route(toRead) && noEmptyName(toRead, "read"))) return 0;
    if ((mode & PROXY_WRITE) && !(s.route(toWrite) && noEmptyName(toWrite, "write"))) return 0;
    if ((mode & PROXY_DELETE) && !(s.route(toDelete) && noEmptyName(toDelete, "delete"))) return 0;
    return 1;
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
    s.setRouteWord(word);
    return s.route(object);
}

}  // namespace brev::wire

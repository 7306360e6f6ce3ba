// The wire layer's decoders: the transaction header of a connection, elements and plain
// contexts, the object list every program can decode without a class of its own, the
// vectors and values of the streams, and a file moved over a stream. The message bodies of
// lib/wire come here, one line each (decodeBody<Type>).
#include <fcntl.h>
#include <stdlib.h>

#include "FuzzHarness.h"
#include "containers/ContextList.h"
#include "containers/Vector.h"
#include "model/Context.h"
#include "net/FileDesc.h"
#include "net/NetFile.h"
#include "net/Transactions.h"

namespace brev::fuzz {
namespace {

// The bytes of a connection as a listener reads them: a header per record until the end of
// the batch (stream connections), or one header (a datagram, the same bytes).
void transactionHeaders(const Input& in) {
    datum d{const_cast<char*>(reinterpret_cast<const char*>(in.data)), (int)in.size};
    BvStream s(&d, XDR_DECODE);
    for (int i = 0; i < 16; i++) {
        if (i && !s.skiprecord()) break;
        if (!s.routeHeader()) break;
        unsigned word = s.routeWord();
        int number = routeNumber(word);
        if (number == transNumber(Trans::EndOfTransmission)) break;
        // What the listener does with the number before a handler exists.
        if (!transactionInfo(number)) break;
        (void)transaction_name(number);
    }
}

void anyElement(const Input& in) {
    RecordReader r(in);
    Element* e = nullptr;
    if (Element::route_decode(r.stream(), e) && e) reencode(e, in);
    disposeElement(e);
}

void plainContext(const Input& in) {
    Context c;
    RecordReader r(in);
    Element* e = &c;
    if (Element::route_decode(r.stream(), e)) reencode(&c, in);
}

void contextList(const Input& in) {
    ContextList<Context> l;
    RecordReader r(in);
    Element* e = &l;
    if (Element::route_decode(r.stream(), e)) reencode(&l, in);
}

// Every vector type a stream carries, one after another (as a record's fields follow).
void vectors(const Input& in) {
    RecordReader r(in);
    BvStream& s = r.stream();
    Vector<int> vi(0, 5);
    Vector<unsigned> vu(0, 5);
    Vector<long long> vl(0, 5);
    Vector<double> vd(0, 5);
    Vector<string> vs(0, 5);
    Vector<Element*> ve(0, 5);
    if (s.route(vi) && s.route(vu) && s.route(vl) && s.route(vd) && s.route(vs)) s.route(ve);
    for (int i = 0; i < ve.size(); i++) disposeElement(ve[i]);
}

void values(const Input& in) {
    RecordReader r(in);
    BvStream& s = r.stream();
    string text;
    char* c = nullptr;
    datum d{nullptr, 0};
    long long l = 0;
    unsigned long long u = 0;
    double f = 0;
    if (s.route(text) && s.route(c) && s.route(d) && s.route(l) && s.route(u)) s.route(f);
    free(c);
    free(d.dptr);
}

// A file a peer sends (executables, job command files), written to nowhere.
void receivedFile(const Input& in) {
    static FileDesc* sink = new FileDesc(open("/dev/null", O_WRONLY | O_CLOEXEC));
    RecordReader r(in);
    NetFile f("fuzz input", sink, r.stream());
    f.receive();
}

const Entry kEntries[] = {
    {"transaction_header", &transactionHeaders},
    {"element", &anyElement},
    {"context", &plainContext},
    {"context_list", &contextList},
    {"vectors", &vectors},
    {"values", &values},
    {"net_file", &receivedFile},
};

}  // namespace

Table wireEntries() { return Table(kEntries); }

}  // namespace brev::fuzz

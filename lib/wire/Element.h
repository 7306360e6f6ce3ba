#pragma once
// Element: the base of every value that travels between programs or is read from the
// configuration. A routed element is its type tag (XDR int, wire/BvType.h) followed by
// its body; route() moves only the body, in the stream's direction.
#include <climits>
#include <vector>

#include "core/String.h"
#include "wire/BvType.h"

class BvStream;
class Context;
class GenericVector;

class Element {
public:
    virtual ~Element() = default;

    virtual BV_Type type() const = 0;
    virtual BV_Type sub_type() const { return type(); }
    virtual const char* type_name() const { return type_to_string(sub_type()); }

    // Conversions: 1 when the element has such a value, 0 otherwise.
    virtual string& to_string(string& s);
    virtual int to_int(int&) { return 0; }
    virtual int to_int64(long long&) { return 0; }
    virtual int to_float(double&) { return 0; }
    virtual int to_vector(GenericVector&) { return 0; }

    // Gives the element up. Plain values are deleted; reference-counted objects
    // (Context) stay with their holders.
    virtual void deallocate() { delete this; }
    // The body of the element in the stream's direction; 1 on success, 0 on failure.
    virtual int route(BvStream&) { return 0; }
    // A copy the caller owns; objects that are shared answer themselves.
    virtual Element* copy() { return this; }
    virtual void clear() {}
    // The element as a Context, or null for plain values.
    virtual Context* asContext() { return nullptr; }

    // Reads one element (tag and body) from the stream. With e null, the element is
    // made from the tag (primitive values here, objects through ContextFactory); with e
    // set, the body is read into e, whose sub_type() must equal the tag. Returns 1 on
    // success; on failure 0, and an element made here is destroyed again (e is then
    // null). A null element on the wire (tag 0) gives success with e null.
    static int route_decode(BvStream& s, Element*& e);
    // The same after the caller has read the tag itself (a reader that takes some tags its
    // own way, such as a list's string keys).
    static int route_decode(BvStream& s, Element*& e, int tag);

    static Element* allocate_int(int v);
    static Element* allocate_int64(long long v);
    static Element* allocate_float(double v);
    static Element* allocate_string(const string& v);
    static Element* allocate_string(const char* v);
    // An empty array whose items have the given type.
    static Element* allocate_array(BV_Type itemType);
    // A primitive value of the tag (int, int64, float, string, array), or null.
    static Element* allocate_primitive(BV_Type type);
    static bool is_primitive(BV_Type type);
};

// Gives up an element that came out of a decoder and was not kept: a Context nobody
// holds a reference on is destroyed, one that is held stays; a plain value is deleted.
void disposeElement(Element* e);

class IntElement : public Element {
public:
    explicit IntElement(int v = 0) : value(v) {}
    BV_Type type() const override { return BV_INTEGER; }
    string& to_string(string& s) override;
    int to_int(int& v) override { v = value; return 1; }
    int to_int64(long long& v) override { v = value; return 1; }
    int to_float(double& v) override { v = value; return 1; }
    int route(BvStream& s) override;
    Element* copy() override { return new IntElement(value); }
    int value;
};

class Int64Element : public Element {
public:
    explicit Int64Element(long long v = 0) : value(v) {}
    BV_Type type() const override { return BV_INTEGER64; }
    string& to_string(string& s) override;
    // A value outside the range of int is not an int.
    int to_int(int& v) override {
        if (value < INT_MIN || value > INT_MAX) return 0;
        v = (int)value;
        return 1;
    }
    int to_int64(long long& v) override { v = value; return 1; }
    int to_float(double& v) override { v = (double)value; return 1; }
    int route(BvStream& s) override;
    Element* copy() override { return new Int64Element(value); }
    long long value;
};

class FloatElement : public Element {
public:
    explicit FloatElement(double v = 0) : value(v) {}
    BV_Type type() const override { return BV_FLOAT; }
    string& to_string(string& s) override;
    // The value without its fraction; a value outside the target's range (or not a number)
    // has no such value.
    int to_int(int& v) override {
        if (!(value > (double)INT_MIN - 1.0 && value < (double)INT_MAX + 1.0)) return 0;
        v = (int)value;
        return 1;
    }
    int to_int64(long long& v) override {
        if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return 0;
        v = (long long)value;
        return 1;
    }
    int to_float(double& v) override { v = value; return 1; }
    int route(BvStream& s) override;
    Element* copy() override { return new FloatElement(value); }
    double value;
};

class StringElement : public Element {
public:
    StringElement() = default;
    explicit StringElement(const string& v) : value(v) {}
    BV_Type type() const override { return BV_STRING; }
    string& to_string(string& s) override { s = value; return s; }
    int route(BvStream& s) override;
    Element* copy() override { return new StringElement(value); }
    string value;
};

// An array of elements of one item type. Items of a primitive type travel as bodies
// only; items of any other type travel as whole elements (tag and body). The array
// owns its plain items and holds one reference on each object item (Context), taken
// when the item is decoded, appended or copied and released by clear(); an object may
// so sit in several arrays (a copy shares the objects) and be held elsewhere as well.
// Code that puts objects into `items` itself takes that reference, or empties `items`
// before the array goes.
class ArrayElement : public Element {
public:
    explicit ArrayElement(BV_Type item = BV_STRING) : itemType(item) {}
    ~ArrayElement() override;
    BV_Type type() const override { return BV_ARRAY; }
    string& to_string(string& s) override;  // items' texts joined by blanks
    int route(BvStream& s) override;
    Element* copy() override;
    void clear() override;

    int count() const { return (int)items.size(); }
    Element* at(int i) const { return i >= 0 && i < count() ? items[i] : nullptr; }
    // Appends an item the array then owns (an object: on which it takes a reference);
    // refused (0) when its type is not itemType.
    int append(Element* e);
    // Decoding: the array's n items of item type t, its header read already (the count
    // checked); the array then holds them. 0 on a refused or failed item.
    int decodeItems(BvStream& s, int t, int n);
    // Decoding: whether an array's count is within the stream's bound; a refusal is logged.
    static bool countAllowed(int n);
    // Decoding: the n items of item type t read and checked as decodeItems reads them, then
    // given up.
    static int dropItems(BvStream& s, int t, int n);

    BV_Type itemType;
    std::vector<Element*> items;
};

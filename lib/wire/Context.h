#pragma once
// Context: an Element with named, typed fields, each known by a specification id.
//
// A subclass describes its fields by id:
//   - fetch(id) returns a new element holding the field (or the member object itself,
//     for fields that are Contexts), null when the field is absent;
//   - insert(id, e) takes a decoded element for the field and owns it from then on
//     (deallocate() it, or keep it);
//   - encodeIds(stream) lists the ids that encode() writes (it may depend on the
//     stream's route word, that is, on who reads the record);
//   - decode(id, stream) may be overridden to read a field straight into a member
//     object (Element::route_decode with the member given).
// On the wire a Context is its tag, a form word (0 = by specification, 1 = fast path)
// and its body; by specification the body is (XDR int id, element) pairs closed by id 0
// (docs/protocol.md). Contexts are reference-counted with labels naming the holder.
#include <atomic>
#include <span>
#include <vector>

#include "wire/Element.h"
#include "thread/Semaphore.h"

class Context : public Element {
public:
    Context();
    ~Context() override;

    BV_Type type() const override { return BV_CONTEXT; }
    BV_Type sub_type() const override { return BV_CONTEXT; }
    const char* type_name() const override { return "Context"; }
    // A Context is held through references; deallocate leaves it to its holders.
    void deallocate() override {}
    // Form word and body, in the stream's direction.
    int route(BvStream& s) override;
    void clear() override {}

    // The form by specification.
    virtual int encode(BvStream& s);
    // One field read by specification: reads an element and hands it to insert().
    virtual int decode(BV_Specification id, BvStream& s);
    // The same once the element's type tag has been read.
    int decodeTagged(BV_Specification id, BvStream& s, int tag);
    virtual Element* fetch(BV_Specification id);
    virtual Element* fetch(const char* name);
    virtual int insert(BV_Specification id, Element* e);
    // Keeps the element among the context's named fields (replacing an older value).
    virtual int do_insert(BV_Specification id, Element* e);
    virtual int verify_content() { return 1; }
    virtual void do_init() {}
    // The fast path: fixed fields without ids. Plain contexts have none.
    virtual int routeFastPath(BvStream&) { return 1; }
    // Which form route() writes: 0 by specification (the default), 1 the fast path.
    virtual int preferFastPath() const { return 0; }
    // The ids encode() writes; by default those of the named fields held.
    virtual std::span<const BV_Specification> encodeIds(BvStream& s);

    // Reference count with the holder's label. A count of 0 after rel_ref destroys the
    // context (rel_ref still returns 0); a count below 0 stops the process.
    virtual int get_ref(const char* label);
    virtual int rel_ref(const char* label);
    virtual int display_ref() { return refCount_.load(); }

    virtual void contextLock(BvStream*) {}
    virtual void contextReadLock(BvStream*) {}
    virtual void contextUnLock(BvStream*) {}

    // What object lists ask of their elements (ContextList, AttributedList).
    // key(): a new element naming the object (the caller deallocates it).
    virtual Element* key() { return nullptr; }
    virtual int matches(Element* key) { (void)key; return 0; }
    // What matches() promises, so that an object list merging many keys can find them
    // through an index instead of asking every element (it still asks matches() of the
    // candidates, from the head): KeyByText, matches(k) holds only for a string key whose
    // text equals that of key(); KeyByHostName, only for a string key whose first label
    // (up to the first '.') equals that of key()'s text, case aside; KeyUnindexed (the
    // default), no such promise.
    enum KeyIndexing { KeyUnindexed = 0, KeyByText = 1, KeyByHostName = 2 };
    virtual int keyIndexing() const { return KeyUnindexed; }
    virtual int enableRoute() { return 1; }

    // Writes the id and the element that fetch(id) gives; logs the outcome. An absent
    // field (null) writes nothing and succeeds.
    int route_variable(BvStream& s, BV_Specification id);
    // What route_variable does once it has the element: writes the id and the element
    // (nothing for null, or where the stream's filter leaves it out), deallocates it and logs
    // the outcome.
    static int routeElement(BvStream& s, BV_Specification id, Element* e);
    // What route_variable logs when a field could not be written.
    static void routeFailed(BV_Specification id);
    // The form by specification restricted to the given ids (form word included when
    // encoding; when decoding it reads whatever ids arrive). For transactions that send
    // each peer its own set of fields.
    int routeSpecifications(BvStream& s, std::span<const BV_Specification> ids);
    // Writes the given ids (pairs only: no form word, no end id).
    int encodeSpecifications(BvStream& s, std::span<const BV_Specification> ids);
    // Reads ids and their fields until the end id (no form word), each field through the
    // class's decode. A class whose fields come from a table reads them through the table.
    virtual int decodeSpecifications(BvStream& s);
    // What the read of the fields logs for an id no field can have; 0.
    int refusedSpecificationId(int id);

    static Context* allocate_context(BV_Type type);

    // Named fields held by do_insert.
    int fieldCount() const;

    // The context's own lock (for the contextLock operations of subclasses); made on
    // first use, so the many contexts that never lock cost nothing.
    Semaphore& contextSemaphore();

    Context* asContext() override { return this; }

protected:
    // Finds a named field; -1 when absent.
    int findField(const char* name) const;

    std::atomic<Semaphore*> contextLock_{nullptr};

private:
    // The named fields (do_insert), made on first use: the many contexts whose fields are
    // members carry one pointer.
    struct NamedFields;
    NamedFields* named_ = nullptr;

protected:
    // The reference count changes atomically, so holders in several threads may take
    // and drop references. It is the last member, so that a subclass's first small member
    // fills the rest of its word.
    std::atomic<int> refCount_{0};
};

// Allocation hooks: programs make decoded objects their own subclasses by registering
// an allocator for a type tag (typically their class's static _allocFcn).
class ContextFactory {
public:
    typedef Context* (*AllocFcn)();
    // Replaces any allocator the type had; a null function removes it.
    static void add_context_allocator(BV_Type type, AllocFcn fn);
    static AllocFcn allocator(BV_Type type);
    // A new object of the type, or null when no allocator is registered.
    static Context* allocate(BV_Type type);
};

#pragma once
// Element type tags and specification ids.
//
// Every routed value starts with its type tag (an XDR int); the tags of the primitive
// values and of the object lists are fixed here. The model classes (jobs, steps,
// machines, ...) use their own tags; the full table is in docs/protocol.md.
//
// A specification id names one field of a Context on the wire and in the configuration
// (the model's ids are in wire/FieldIds.h).

typedef int BV_Type;
typedef int BV_Specification;

enum : int {
    BV_NULL_ELEMENT = 0,   // no element: a null Element* on the wire
    BV_ARRAY = 14,         // array of elements of one type
    BV_CONTEXT = 17,       // a plain Context (named fields only)
    BV_FLOAT = 27,         // double
    BV_INTEGER = 29,       // 32-bit int
    BV_INTEGER64 = 33,     // 64-bit int
    BV_STRING = 55,        // string
    BV_CONTEXTLIST = 57,   // ContextList<T> (every T)
    BV_ATTRIBUTEDLIST = 58 // AttributedList<O, A> and AttributedSet<O, A>
};

// The end of a Context in the form by specification.
constexpr BV_Specification BV_SPEC_END = 0;

// Specification ids of the object lists.
constexpr BV_Specification BV_ATTRLIST_CONTENTS = 2001;
constexpr BV_Specification BV_ATTRLIST_MERGE_MODE = 2002;
constexpr BV_Specification BV_ATTRLIST_LOCATE = 2003;
constexpr BV_Specification BV_CTXLIST_CONTENTS = 5001;
constexpr BV_Specification BV_CTXLIST_MERGE_MODE = 5002;
constexpr BV_Specification BV_CTXLIST_OWNER = 5003;
constexpr BV_Specification BV_CTXLIST_LOCATE = 5004;

// Name of a type tag ("Context", "int", ...; "type <n>" for an unregistered tag).
const char* type_to_string(BV_Type type);
void register_type_name(BV_Type type, const char* name);

// Name of a specification id for log lines ("BV_SPEC_<n>" when nobody registered one).
const char* specification_name(BV_Specification id);
void register_specification_name(BV_Specification id, const char* name);

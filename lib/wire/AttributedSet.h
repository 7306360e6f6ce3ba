#pragma once
// AttributedSet<Object, Attribute>: an AttributedList used for the machine and status
// pairs of a step; it behaves and travels exactly as the list.
#include "wire/AttributedList.h"

template <class Object, class Attribute>
class AttributedSet : public AttributedList<Object, Attribute> {
public:
    AttributedSet() = default;
    ~AttributedSet() override = default;
};

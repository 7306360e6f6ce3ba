#pragma once
// Doubly linked list of element pointers. The list owns its cells, never the elements.
//
// Cursors: every walking or editing operation can take a caller-held cursor (a UiLink
// pointer), so several walks can run over one list; the operations without one use the
// list's own cursor (get_cur()). A null cursor stands before the head; a cursor on the
// tail stands at the end, where next() answers null and leaves it.
//
// Null elements are not stored: insert_first/insert_last of a null pointer leave the list
// and the cursor unchanged, so a null answer from next() always means the end of the walk.
//
// A cursor left on a cell that another cursor removed is not adjusted; reset it to null.
template <class T>
struct UiLink {
    UiLink* next = nullptr;
    UiLink* previous = nullptr;
    T* elem = nullptr;
};

template <class T>
class UiList {
public:
    using cursor_t = UiLink<T>*;

    UiList() = default;
    UiList(const UiList&) = delete;
    UiList& operator=(const UiList&) = delete;
    virtual ~UiList() { destroy(get_cur()); }

    virtual cursor_t& get_cur() { return cur_; }

    int count() const { return count_; }
    int number() const { return count_; }
    bool empty() const { return count_ == 0; }
    UiLink<T>* head() const { return head_; }
    UiLink<T>* tail() const { return tail_; }
    T* first() const { return head_ ? head_->elem : nullptr; }
    T* last() const { return tail_ ? tail_->elem : nullptr; }

    T* next(cursor_t& c) const {
        if (c == tail_) return nullptr;
        c = c ? c->next : head_;
        return c ? c->elem : nullptr;
    }
    T* next() { return next(get_cur()); }

    void insert_first(T* e, cursor_t& c) {
        if (!e) return;
        UiLink<T>* l = new UiLink<T>;
        l->elem = e;
        l->next = head_;
        if (head_) head_->previous = l;
        else tail_ = l;
        head_ = l;
        ++count_;
        c = l;
    }
    void insert_first(T* e) { insert_first(e, get_cur()); }

    void insert_last(T* e, cursor_t& c) {
        if (!e) return;
        UiLink<T>* l = new UiLink<T>;
        l->elem = e;
        l->previous = tail_;
        if (tail_) tail_->next = l;
        else head_ = l;
        tail_ = l;
        ++count_;
        c = l;
    }
    void insert_last(T* e) { insert_last(e, get_cur()); }

    T* delete_first() {
        UiLink<T>* l = head_;
        if (!l) return nullptr;
        head_ = l->next;
        if (head_) head_->previous = nullptr;
        else tail_ = nullptr;
        --count_;
        T* e = l->elem;
        delete l;
        return e;
    }

    T* delete_last() {
        UiLink<T>* l = tail_;
        if (!l) return nullptr;
        tail_ = l->previous;
        if (tail_) tail_->next = nullptr;
        else head_ = nullptr;
        --count_;
        T* e = l->elem;
        delete l;
        return e;
    }

    // Removes the cell at the cursor; a following next() on the cursor yields the element
    // that came after the removed one.
    void delete_next(cursor_t& c) {
        if (!c) return;
        if (c == head_) {
            delete_first();
            c = nullptr;
        } else if (c == tail_) {
            delete_last();
            c = tail_;
        } else {
            UiLink<T>* l = c;
            l->previous->next = l->next;
            l->next->previous = l->previous;
            c = l->previous;
            --count_;
            delete l;
        }
    }
    void delete_next() { delete_next(get_cur()); }

    // Finds e (by identity) from the head and removes it; e, or null when absent (the
    // cursor is then on the tail).
    T* delete_elem(T* e, cursor_t& c) {
        c = nullptr;
        if (!e) return nullptr;
        T* x;
        while ((x = next(c)) != nullptr) {
            if (x == e) {
                delete_next(c);
                return e;
            }
        }
        return nullptr;
    }
    T* delete_elem(T* e) { return delete_elem(e, get_cur()); }

    // 1 when e (by identity) is in the list; the cursor is then on its cell.
    int find(T* e, cursor_t& c) const {
        c = nullptr;
        if (!e) return 0;
        T* x;
        while ((x = next(c)) != nullptr)
            if (x == e) return 1;
        return 0;
    }

    void destroy(cursor_t& c) {
        while (count_ > 0) delete_first();
        head_ = tail_ = nullptr;
        count_ = 0;
        c = nullptr;
    }
    void destroy() { destroy(get_cur()); }

    // Frees this list's cells and takes over other's cells, count and cursor; other is left
    // empty.
    void transfer(UiList& other) {
        if (&other == this) return;
        destroy();
        head_ = other.head_;
        tail_ = other.tail_;
        count_ = other.count_;
        get_cur() = other.get_cur();
        other.head_ = other.tail_ = nullptr;
        other.count_ = 0;
        other.get_cur() = nullptr;
    }

private:
    UiLink<T>* head_ = nullptr;
    UiLink<T>* tail_ = nullptr;
    int count_ = 0;
    UiLink<T>* cur_ = nullptr;
};

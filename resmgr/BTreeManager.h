#pragma once
// A keyed index of reference-counted objects: a BTree ordered by a compare function of
// (object, key), with its own lock and a path lock. Objects in the index hold one
// reference of the index's (label null); find hands the caller one more.
//
//   BTreeManager<Step, char> steps(&compareStepId);
//   steps.enqueue(step, id);        // 1 added, 0 the key is already there
//   Step* s = steps.find(id);       // with a reference for the caller, or null
#include "containers/SimpleVector.h"
#include "containers/BTree.h"
#include "thread/Semaphore.h"

template <class T, class K>
class BTreeManager {
public:
    typedef int (*Compare)(void* element, void* key);

    explicit BTreeManager(Compare compare)
        : tree_(compare), lock_(1, 0, Semaphore::SEM_DEFAULT), pathLock_(1, 0, Semaphore::SEM_DEFAULT),
          path_(&tree_, &pathLock_) {}
    ~BTreeManager() {
        SimpleVector<BT_Path::PList> p(0, 5);
        for (void* e = path_.locate_first(p); e; e = path_.locate_first(p)) {
            path_.delete_element(p);
            static_cast<T*>(e)->rel_ref(nullptr);
        }
    }
    BTreeManager(const BTreeManager&) = delete;
    BTreeManager& operator=(const BTreeManager&) = delete;

    T* find(K* key) {
        lock_.p();
        T* t = do_find(key);
        lock_.v();
        return t;
    }
    // Without locking; the found object gets a reference for the caller.
    T* do_find(K* key) {
        SimpleVector<BT_Path::PList> p(0, 5);
        T* t = static_cast<T*>(path_.locate_value(p, (void*)key));
        if (t) t->get_ref(nullptr);
        return t;
    }
    int enqueue(T* object, K* key) {
        lock_.p();
        int rc = do_enqueue(object, key);
        lock_.v();
        return rc;
    }
    // 0 when the key (the object itself with a null key) is already indexed; otherwise
    // the object is added with a reference of the index's and 1 returned.
    int do_enqueue(T* object, K* key) {
        if (!object) return 0;
        SimpleVector<BT_Path::PList> p(0, 5);
        void* k = key ? (void*)key : (void*)object;
        if (path_.locate_value(p, k)) return 0;
        if (!path_.insert_element(p, object)) return 0;
        object->get_ref(nullptr);
        return 1;
    }
    int dequeue(K* key) {
        lock_.p();
        int rc = do_dequeue(key);
        lock_.v();
        return rc;
    }
    // Without locking: 1 when the key's object was removed (and the index's reference
    // released), 0 when the key is not indexed.
    int do_dequeue(K* key) {
        SimpleVector<BT_Path::PList> p(0, 5);
        T* t = static_cast<T*>(path_.locate_value(p, (void*)key));
        if (!t) return 0;
        path_.delete_element(p);
        t->rel_ref(nullptr);
        return 1;
    }
    // Without locking, in one search: `object` is added under the key when nothing is indexed
    // there (1, with the index's reference); it takes the place of the object indexed there
    // when `mayReplace(indexed)` agrees (2; the one replaced comes back in *replaced with the
    // index's reference, now the caller's); otherwise nothing changes (0).
    template <class MayReplace>
    int do_put(T* object, K* key, T** replaced, MayReplace mayReplace) {
        if (replaced) *replaced = nullptr;
        if (!object) return 0;
        SimpleVector<BT_Path::PList> p(0, 5);
        if (T* indexed = static_cast<T*>(path_.locate_value(p, (void*)key))) {
            if (!mayReplace(indexed)) return 0;
            object->get_ref(nullptr);
            T* old = static_cast<T*>(path_.replace_element(p, object));
            if (replaced) *replaced = old;
            else if (old) old->rel_ref(nullptr);
            return 2;
        }
        if (!path_.insert_element(p, object)) return 0;
        object->get_ref(nullptr);
        return 1;
    }
    int count() const { return tree_.count(); }

    // Walks take no lock and no reference: the caller holds lock() for the walk.
    BT_Path& path() { return path_; }
    Semaphore& lock() { return lock_; }
    Semaphore& pathLock() { return pathLock_; }

private:
    BTree tree_;
    Semaphore lock_;
    Semaphore pathLock_;
    BT_Path path_;
};

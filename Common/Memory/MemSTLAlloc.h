/*
 * SA sends every request to the static functions of its policy parameter and keeps no state, so
 * any two instances with the same policy compare equal. The container structs only make that
 * allocator the default and expose the resulting std type as `type`. String is std::basic_string
 * over it, and the std::hash specialisation lets String key unordered containers.
 */
#pragma once
// Standard-library allocator over the tagged allocator, the container aliases and `String`, the string
// type of the whole system. Containers pass no allocation site. All SA instances are interchangeable.

#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Common/Memory/MemAllocDef.h"

namespace Orvo {

template <typename T>
struct STLAllocatorBase {
    typedef T value_type;
};

template <typename T, typename AllocPolicy>
class SA : public STLAllocatorBase<T> {
public:
    typedef STLAllocatorBase<T> Base;
    typedef typename Base::value_type value_type;
    typedef value_type* pointer;
    typedef const value_type* const_pointer;
    typedef value_type& reference;
    typedef const value_type& const_reference;
    typedef size_t size_type;
    typedef ptrdiff_t difference_type;

    template <typename U>
    struct rebind {
        typedef SA<U, AllocPolicy> other;
    };

    SA() {}
    SA(const SA&) {}
    template <typename U>
    SA(const SA<U, AllocPolicy>&) {}
    virtual ~SA() {}

    pointer allocate(size_type count, const void* hint = nullptr)
    {
        (void)hint;
        return static_cast<pointer>(AllocPolicy::allocateBytes(count * sizeof(T), nullptr, 0, nullptr));
    }
    // The element count is dropped: the policy releases by pointer alone.
    void deallocate(pointer p, size_type) { AllocPolicy::deallocateBytes(p); }

    pointer address(reference x) const { return &x; }
    const_pointer address(const_reference x) const { return &x; }
    // A policy limit of 4096 bytes and an 8-byte T give 512 elements.
    size_type max_size() const { return AllocPolicy::getMaxAllocationSize() / sizeof(T); }

    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <typename U>
    void destroy(U* p)
    {
        p->~U();
    }
};

// These are equal for any two element types, so a container may release through a rebound or
// copied allocator what another instance allocated.
template <typename T, typename T2, typename P>
inline bool operator==(const SA<T, P>&, const SA<T2, P>&) { return true; }
template <typename T, typename T2, typename P>
inline bool operator!=(const SA<T, P>&, const SA<T2, P>&) { return false; }

template <typename T, typename A = SA<T, CategorisedAllocPolicy>>
struct vector {
    typedef std::vector<T, A> type;
    typedef typename type::iterator iterator;
};

template <typename T, typename A = SA<T, CategorisedAllocPolicy>>
struct list {
    typedef std::list<T, A> type;
    typedef typename type::iterator iterator;
};

template <typename T, typename P = std::less<T>, typename A = SA<T, CategorisedAllocPolicy>>
struct set {
    typedef std::set<T, P, A> type;
    typedef typename type::iterator iterator;
};

// The allocator's element is the node value pair<const K, V>, as std::map expects.
template <typename K, typename V, typename P = std::less<K>,
          typename A = SA<std::pair<const K, V>, CategorisedAllocPolicy>>
struct map {
    typedef std::map<K, V, P, A> type;
    typedef typename type::iterator iterator;
};

template <typename K, typename V, typename H = std::hash<K>, typename P = std::equal_to<K>,
          typename A = SA<std::pair<const K, V>, CategorisedAllocPolicy>>
struct unordered_map {
    typedef std::unordered_map<K, V, H, P, A> type;
    typedef typename type::iterator iterator;
};

}  // namespace Orvo

typedef std::basic_string<char, std::char_traits<char>, Orvo::SA<char, Orvo::CategorisedAllocPolicy>> String;

namespace std {
// FNV-style hash over at most ten sampled bytes; the open-file tables keyed by String rely on it.
template <>
struct hash<String> {
    size_t operator()(const String& s) const noexcept
    {
        uint64_t h = 0x811c9dc5;
        const size_t length = s.size();
        // Only one byte in every `step` is mixed in. Length 25 gives step 3 and bytes 0, 3, ...,
        // 24, which is nine bytes. Length 9 gives step 1 and all nine bytes. An empty string
        // returns the starting value. Strings that differ only in skipped bytes collide.
        const size_t step = length / 10 + 1;
        for (size_t i = 0; i < length; i += step)
            h = (h * 16777619) ^ static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(s[i])));
        return static_cast<size_t>(h);
    }
};
}  // namespace std

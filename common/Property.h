#pragma once
// A read-only value bound to a getter of the object that holds it:
//
//   class CThing {
//   public:
//       CThing() { Size.setContainer(this); Size.getter(&CThing::GetSize); }
//       property<CThing, uint32_t, READ_ONLY> Size;
//       uint32_t GetSize() const;
//   };
//   uint32_t n = thing.Size;   // calls thing.GetSize()
//
// A property points back at its container, so neither can be copied or moved
// once bound: property deletes its copy operations, which makes every class
// that holds one non-copyable as well. Getters are const member functions.
#include <cstdio>
#include <cstdlib>

// Property kinds. Only read-only properties are used in this tool set.
enum { READ_ONLY = 1 };

// Reading an unbound property is a programming error, never a file error: it
// stops the program in every build type, naming the condition that failed.
#define PROPERTY_REQUIRE(cond)                                                   \
    do {                                                                         \
        if (!(cond)) {                                                           \
            std::fprintf(stderr, "%s:%d: property: Assertion `%s' failed.\n",    \
                         __FILE__, __LINE__, #cond);                             \
            std::abort();                                                        \
        }                                                                        \
    } while (0)

template <typename Container, typename ValueType, int nPropType>
class property {
    static_assert(nPropType == READ_ONLY, "only read-only properties are supported");

public:
    using getter_type = ValueType (Container::*)() const;

    property() = default;
    property(const property&) = delete;
    property& operator=(const property&) = delete;

    void setContainer(const Container* cObject) { m_cObject = cObject; }
    void getter(getter_type pGet) { Get = pGet; }

    operator ValueType() const
    {
        PROPERTY_REQUIRE(m_cObject != NULL);
        PROPERTY_REQUIRE(Get != NULL);
        return (m_cObject->*Get)();
    }

    ValueType value() const { return static_cast<ValueType>(*this); }

private:
    const Container* m_cObject = nullptr;
    getter_type Get = nullptr;  // read-only: there is no setter
};

// runtime/classes.h: classes made the way Python makes them, by calling the metaclass
#pragma once
#include <initializer_list>
#include <string>
#include <utility>

#include "runtime/function.h"

namespace vx {

/// Collects a class body (namespace, annotations, class keywords) and creates the class with
/// types.new_class semantics: __mro_entries__ resolved (Generic[T]), __prepare__ honoured, the metaclass
/// derived from the bases or given as the `metaclass` keyword. __module__ defaults to the module being
/// executed and __qualname__ to the name.
class ClassBuilder {
public:
    ClassBuilder(std::string name, nb::handle bases, const char *doc = nullptr, std::string qualname = {});

    const std::string &qualname() const { return qualname_; }
    nb::dict &ns() { return ns_; }

    /// ns[name] = value.
    ClassBuilder &attr(const char *name, nb::handle value);
    /// A class keyword such as metaclass=..., passed to __prepare__ and the metaclass.
    ClassBuilder &keyword(const char *name, nb::handle value);
    /// An annotated attribute (a pydantic field, a dataclass field, a ClassVar...). `value` may be null.
    ClassBuilder &annotate(const char *name, nb::handle annotation, nb::handle value = nb::handle());

    /// A method; __qualname__ becomes "<class qualname>.<name>". Returns the function (undecorated).
    nb::object method(FunctionSpec spec, Impl impl);
    nb::object async_method(FunctionSpec spec, CoroImpl impl);
    /// The same for a method that keeps state (see runtime/state.h).
    template <class... T, class F>
    nb::object method(FunctionSpec spec, Captures<T...> kept, F body) {
        if (spec.qualname.empty()) spec.qualname = qualname_ + "." + spec.name;
        return def(ns_, std::move(spec), std::move(kept), std::move(body));
    }
    template <class... T, class F>
    nb::object async_method(FunctionSpec spec, Captures<T...> kept, F body) {
        if (spec.qualname.empty()) spec.qualname = qualname_ + "." + spec.name;
        return def_async(ns_, std::move(spec), std::move(kept), std::move(body));
    }
    /// ns[name] = decorator(ns[name]), as `@decorator` above a definition.
    ClassBuilder &decorate(const char *name, nb::handle decorator);
    /// The class's `__class__` cell, filled by type.__new__ when the class is created, as for a class
    /// body whose methods use zero-argument super(). Keep it in a method's captures and pass it to
    /// super_of.
    nb::object class_cell();

    /// Calls the metaclass. Once per builder.
    nb::object build();

private:
    std::string name_;
    std::string qualname_;
    nb::object bases_;
    nb::dict ns_;
    nb::dict annotations_;
    nb::dict keywords_;
};

/// super(cls, obj) where cls is the content of a class cell: the binding that zero-argument super()
/// makes inside a method of that class.
nb::object super_of(nb::handle class_cell, nb::handle obj);

/// The attribute `name` as the interpreter finds it in a class: in the dicts along type.__mro__ (only
/// after the class `after`, when given), with no descriptor called. Null when no class there holds it.
nb::object class_attribute(nb::handle type, nb::handle name, nb::handle after = nb::handle());

/// `attr` read through `obj` as the interpreter's special-method look-up binds it: attr.__get__(obj,
/// type(obj)) when attr's type defines __get__, else attr itself.
nb::object bound_attribute(nb::handle attr, nb::handle obj);

/// super().name(*args) inside a method of the cell's class, for an instance `self`: the same look-up
/// in type(self).__mro__ after that class and the same binding, without making the super and bound
/// method objects (a plain function gets `self` as its first argument, as the interpreter's own method
/// calls do).
nb::object call_super(nb::handle class_cell, nb::handle self, nb::handle name, std::initializer_list<nb::handle> args);

/// enum.IntEnum / enum.StrEnum made through the functional API with module and qualname, plus a docstring.
nb::object int_enum(const char *name, std::initializer_list<std::pair<const char *, long>> members, const char *doc);
nb::object str_enum(const char *name, std::initializer_list<std::pair<const char *, const char *>> members,
                    const char *doc);

/// An exception class: a heap subclass of `base` with no C layout, like a `class E(base)` statement.
nb::object exception_class(const char *name, nb::handle base, const char *doc, std::string qualname = {});

}  // namespace vx

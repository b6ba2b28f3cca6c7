/*
 * Finds enum values by display text in two ways: a scan that ignores case and computes each text
 * anew per call, and a map built once that matches exactly. Both treat a null enum type as one
 * without values.
 */
#include <locale>

#include <google/protobuf/descriptor.h>

#include "framework/error.h"

bool cf_iequals(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    // Takes the global locale current at the call and compares byte by byte, so a character of
    // several bytes is not folded as a whole.
    const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ctype.toupper(a[i]) != ctype.toupper(b[i]))
            return false;
    }
    return true;
}

const google::protobuf::EnumValueDescriptor* cf_find_enum_value_by_lex(
    const google::protobuf::EnumDescriptor* type, const std::string& text) {
    if (type == nullptr)
        return nullptr;
    for (int i = 0; i < type->value_count(); ++i) {
        const google::protobuf::EnumValueDescriptor* value = type->value(i);
        if (cf_iequals(cf_enum_value_lex(value), text))
            return value;
    }
    return nullptr;
}

cf_enum_lex_map_t::cf_enum_lex_map_t(const google::protobuf::EnumDescriptor* type) {
    if (type == nullptr)
        return;
    for (int i = 0; i < type->value_count(); ++i) {
        const google::protobuf::EnumValueDescriptor* value = type->value(i);
        // emplace leaves an existing entry alone, which is why the earlier of two values sharing a
        // text stays.
        values_.emplace(cf_enum_value_lex(value), value);
    }
}

const google::protobuf::EnumValueDescriptor* cf_enum_lex_map_t::find(
    const std::string& text) const {
    const auto found = values_.find(text);
    return found == values_.end() ? nullptr : found->second;
}

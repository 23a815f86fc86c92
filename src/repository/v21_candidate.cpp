#include "repository/v21_candidate.hpp"

namespace repository::v21_candidate
{

bool is_v21_candidate_json(json::Value const& value)
{
    if (!value.is_object())
    {
        return false;
    }
    if (auto const schema = value.find("schema");
        schema != value.end() && schema->is_string() && schema->get_ref<std::string const&>() == "com.movuna.library")
    {
        return true;
    }
    auto const status = value.find("contractStatus");
    return status != value.end() && status->is_string() && status->get_ref<std::string const&>() == "candidate"
           && value.contains("formatMinorVersion");
}

bool is_v21_candidate_library(state::LibraryDatabase const& database)
{
    if (database.package_format_version != 2)
    {
        return false;
    }
    auto const found = database.package_extra_fields.find("__v21CandidateReadOnly");
    return found != database.package_extra_fields.end() && found->second.is_boolean() && found->second.get<bool>();
}

} // namespace repository::v21_candidate

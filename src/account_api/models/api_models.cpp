/*
 * Turns the account-service models into JSON objects and back without code of their own. Both
 * directions walk a model's visit: toJson hands it a Writer that fills a new object, fromJson a
 * Reader that looks up each name in the parsed one. The small overloads convert single values, and
 * a nested model goes through its own toJson or fromJson again. Reading stops at the first unfit
 * member with ApiFormatError, while members that visit does not name are passed over.
 */
#include "account_api/models/api_models.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <type_traits>

namespace quorvan {

namespace {

// Tells Writer and Reader at compile time whether a field may be empty; the presence argument only
// refines that.
template <class T> struct IsOptional : std::false_type {
};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {
};

ApiJson toValue(const QString& v)
{
    return v.toStdString();
}
ApiJson toValue(bool v)
{
    return v;
}
ApiJson toValue(qint64 v)
{
    return v;
}
// Takes each type the overloads above do not match exactly, so an int field fails to compile here
// instead of being converted silently.
template <class M> ApiJson toValue(const M& model)
{
    return model.toJson();
}

[[noreturn]] void wrongType(const char* name, const char* expected)
{
    throw ApiFormatError(
        QStringLiteral("Member \"%1\" is not %2").arg(QLatin1String(name), QLatin1String(expected)));
}

void fromValue(const ApiJson& j, const char* name, QString& out)
{
    if (!j.is_string()) {
        wrongType(name, "text");
    }
    out = QString::fromStdString(j.get<std::string>());
}

void fromValue(const ApiJson& j, const char* name, bool& out)
{
    if (!j.is_boolean()) {
        wrongType(name, "a boolean");
    }
    out = j.get<bool>();
}

// Any JSON number; a fraction is dropped towards zero.
void fromValue(const ApiJson& j, const char* name, qint64& out)
{
    // The parser stores whole numbers from zero up as unsigned, so 9223372036854775808 arrives
    // here intact and would turn negative in the conversion to qint64. Negative numbers need no
    // such test.
    if (j.is_number_integer()) {
        if (j.is_number_unsigned() &&
            j.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max())) {
            wrongType(name, "an integer in range");
        }
        out = j.get<qint64>();
        return;
    }
    if (!j.is_number_float()) {
        wrongType(name, "a number");
    }
    // 2.9 becomes 2 and -2.9 becomes -2. The limits lie just inside the 64-bit range, which keeps
    // the cast below defined; the price is that 9.21e18 is refused although it would fit.
    const double d = std::trunc(j.get<double>());
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) {
        wrongType(name, "an integer in range");
    }
    out = static_cast<qint64>(d);
}

template <class M> void fromValue(const ApiJson& j, const char* name, M& out)
{
    // readModel would refuse this too, but its message could not name the member.
    if (!j.is_object()) {
        wrongType(name, "an object");
    }
    out = M::fromJson(j);
}

struct Writer {
    ApiJson& out;

    template <class T>
    void operator()(const char* name, const T& value, ApiPresence presence = ApiPresence::Required)
    {
        // An empty optional becomes null unless marked Omit: without a trustDuration,
        // TwoFaVerifyRequest carries "trust_duration": null, whereas StepUpVerifyRequest has no
        // totp_code at all.
        if constexpr (IsOptional<T>::value) {
            if (value) {
                out[name] = toValue(*value);
            } else if (presence != ApiPresence::Omit) {
                out[name] = nullptr;
            }
        } else {
            // A plain field is written whatever its presence, so a value still at its default goes
            // out too.
            out[name] = toValue(value);
        }
    }
};

struct Reader {
    const ApiJson& in;

    template <class T>
    void operator()(const char* name, T& value, ApiPresence presence = ApiPresence::Required)
    {
        const auto it = in.find(name);
        const bool absent = it == in.end() || it->is_null();
        // An optional field raises no error when absent, even where visit names no presence and
        // Required applies by default. A present value of the wrong type still throws.
        if constexpr (IsOptional<T>::value) {
            if (absent) {
                value.reset();
            } else {
                typename T::value_type v{};
                fromValue(*it, name, v);
                value = std::move(v);
            }
        } else {
            if (absent) {
                // Returning without a value leaves the field's initializer standing, as with
                // recoveryKitDownloaded, which stays false.
                if (presence == ApiPresence::Required) {
                    throw ApiFormatError(QStringLiteral("Member \"%1\" is missing").arg(QLatin1String(name)));
                }
                return;
            }
            fromValue(*it, name, value);
        }
    }
};

template <class M> ApiJson writeModel(const M& model)
{
    ApiJson out = ApiJson::object();
    Writer w{out};
    M::visit(w, model);
    return out;
}

template <class M> M readModel(const ApiJson& json)
{
    if (!json.is_object()) {
        throw ApiFormatError(QStringLiteral("Body is not a JSON object"));
    }
    M model;
    Reader r{json};
    M::visit(r, model);
    return model;
}

} // namespace

// Defines the two functions that QUORVAN_API_MODEL declares. A new model needs its own line in the
// list below, or calls to its toJson and fromJson will not link.
#define QUORVAN_API_MODEL_IMPL(Type)                                                                         \
    ApiJson Type::toJson() const                                                                             \
    {                                                                                                        \
        return writeModel(*this);                                                                            \
    }                                                                                                        \
    Type Type::fromJson(const ApiJson& json)                                                                 \
    {                                                                                                        \
        return readModel<Type>(json);                                                                        \
    }

QUORVAN_API_MODEL_IMPL(KdfParams)
QUORVAN_API_MODEL_IMPL(PpkPair)
QUORVAN_API_MODEL_IMPL(SrpLoginStartRequest)
QUORVAN_API_MODEL_IMPL(SrpLoginVerifyRequest)
QUORVAN_API_MODEL_IMPL(StepUpStartRequest)
QUORVAN_API_MODEL_IMPL(StepUpVerifyRequest)
QUORVAN_API_MODEL_IMPL(KdfUpgradeRequest)
QUORVAN_API_MODEL_IMPL(RegisterRequest)
QUORVAN_API_MODEL_IMPL(ChangePasswordRequest)
QUORVAN_API_MODEL_IMPL(UpdateRecoveryKeyRequest)
QUORVAN_API_MODEL_IMPL(ResendVerificationEmailRequest)
QUORVAN_API_MODEL_IMPL(RecoveryStartRequest)
QUORVAN_API_MODEL_IMPL(RecoveryVerifyRequest)
QUORVAN_API_MODEL_IMPL(RecoveryCompleteRequest)
QUORVAN_API_MODEL_IMPL(DeleteAccountVerifyRequest)
QUORVAN_API_MODEL_IMPL(TwoFaVerifyRequest)
QUORVAN_API_MODEL_IMPL(StatusResponse)
QUORVAN_API_MODEL_IMPL(SrpSessionResponse)
QUORVAN_API_MODEL_IMPL(LoginResponse)
QUORVAN_API_MODEL_IMPL(SessionTokenResponse)
QUORVAN_API_MODEL_IMPL(StepUpStartResponse)
QUORVAN_API_MODEL_IMPL(StepUpVerifyResponse)
QUORVAN_API_MODEL_IMPL(KdfPolicyResponse)
QUORVAN_API_MODEL_IMPL(UserDetailsResponse)
QUORVAN_API_MODEL_IMPL(UserPPKResponse)
QUORVAN_API_MODEL_IMPL(EncryptedDataKeyResponse)
QUORVAN_API_MODEL_IMPL(EncryptedRecoveryKeyResponse)
QUORVAN_API_MODEL_IMPL(RegisterResponse)
QUORVAN_API_MODEL_IMPL(RecoveryStartResponse)
QUORVAN_API_MODEL_IMPL(RecoveryVerifyResponse)
QUORVAN_API_MODEL_IMPL(TwoFaSetupResponse)

} // namespace quorvan

/*
 * Provides the client half of the account tests: an SRP client, an RSA key helper and the fixture
 * methods that run the real API client against a local service. startStack builds the service,
 * token storage, client and API layer in dependency order, and the other fixture methods need it
 * to have run. Signing in and stepping up both follow the same path: start() creates an ephemeral
 * key, the service answers with a salt and its public value, prove() computes the proof, and the
 * service's proof is compared with the expected one. The raw HTTP helpers skip the API client and
 * talk to the service directly.
 */
#include "api_test_support.h"

#include "account_crypto.h"
#include "srp_server.h"
#include "support/test_env.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>

namespace quorvan::test {

namespace srp = account_service::srp;
using account_service::sha256;

namespace {

// Computes x = H(salt | H(email ":" password)). The email is lower-cased first, so its spelling at
// registration and sign-in may differ in case; the password is used exactly as given.
srp::Bn privateX(const QString& email, const QString& password, const QByteArray& salt)
{
    const QByteArray inner = sha256(email.toLower().toUtf8() + ':' + password.toUtf8());
    return srp::fromBytes(sha256(salt + inner));
}

} // namespace

// Returns the salt and the verifier g^x, both in Base64. The password itself is not part of the
// result.
std::pair<QString, QString> TestSrpClient::registration(const QString& email, const QString& password)
{
    const QByteArray salt = account_service::randomBytes(32);
    const srp::Bn x = privateX(email, password, salt);
    const srp::Bn v = srp::modExp(srp::generator(), x.get());
    return {QString::fromLatin1(salt.toBase64()), QString::fromLatin1(srp::toBytes(v.get()).toBase64())};
}

// Keeps the secret a and the public A = g^a in the object, because prove() must use the same pair.
// Call it first, and use one object per exchange.
QString TestSrpClient::start()
{
    a = account_service::randomBytes(256);
    const srp::Bn aBn = srp::fromBytes(a);
    A = srp::toBytes(srp::modExp(srp::generator(), aBn.get()).get());
    return QString::fromLatin1(A.toBase64());
}

// Computes the shared secret S = (B - k*g^x)^(a + u*x), returns the client proof M1 = H(A | B | S)
// and stores H(A | M1 | S) in expectedM2, so that the caller can check the service's answer. A
// wrong password changes x and therefore S and both proofs.
QString TestSrpClient::prove(const QString& email, const QString& password, const QString& salt,
                             const QString& b)
{
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
    const srp::Bn B = srp::fromBytes(QByteArray::fromBase64(b.toLatin1()));
    const srp::Bn Abn = srp::fromBytes(A);
    const srp::Bn aBn = srp::fromBytes(a);
    const srp::Bn x = privateX(email, password, QByteArray::fromBase64(salt.toLatin1()));
    const srp::Bn u = srp::fromBytes(sha256(srp::pad(Abn.get()) + srp::pad(B.get())));
    const srp::Bn k = srp::multiplier();
    const srp::Bn gx = srp::modExp(srp::generator(), x.get());
    srp::Bn kgx(BN_new()), base(BN_new()), ux(BN_new()), exponent(BN_new());
    BN_mod_mul(kgx.get(), k.get(), gx.get(), srp::prime(), ctx.get());
    // The modular subtraction keeps the base non-negative when B is smaller than k*g^x: with
    // modulus 23, 3 - 5 gives 21.
    BN_mod_sub(base.get(), B.get(), kgx.get(), srp::prime(), ctx.get());
    // The exponent is built with plain integer arithmetic. Reducing it by the prime would change
    // the result, since exponents do not repeat with that period.
    BN_mul(ux.get(), u.get(), x.get(), ctx.get());
    BN_add(exponent.get(), aBn.get(), ux.get());
    const srp::Bn S = srp::modExp(base.get(), exponent.get());
    const QByteArray m1 = sha256(srp::pad(Abn.get()) + srp::pad(B.get()) + srp::pad(S.get()));
    expectedM2 = QString::fromLatin1(sha256(srp::pad(Abn.get()) + m1 + srp::pad(S.get())).toBase64());
    return QString::fromLatin1(m1.toBase64());
}

// The object owns the 2048-bit key, and the destructor frees it.
TestRsaKey::TestRsaKey() : key(EVP_RSA_gen(2048)) {}

TestRsaKey::~TestRsaKey()
{
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key));
}

namespace {

template <typename Write> QByteArray pemOf(Write write)
{
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // The bytes are copied out before the BIO is freed, because data points into the BIO's own
    // buffer.
    QByteArray pem(data, int(size));
    BIO_free(bio);
    return pem;
}

} // namespace

QString TestRsaKey::publicPem() const
{
    return QString::fromLatin1(
        pemOf([this](BIO* bio) { PEM_write_bio_PUBKEY(bio, static_cast<EVP_PKEY*>(key)); }));
}

QByteArray TestRsaKey::privatePem() const
{
    return pemOf([this](BIO* bio) {
        // With no cipher and no passphrase, the private key is written unencrypted.
        PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(key), nullptr, nullptr, 0, nullptr, nullptr);
    });
}

QByteArray TestRsaKey::selfSignedCertificatePem(const QByteArray& commonName) const
{
    auto* pkey = static_cast<EVP_PKEY*>(key);
    X509* cert = X509_new();
    // X.509 versions count from zero, so 2 means version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // The certificate is valid from now for 3600 seconds, one hour.
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, pkey);
    // This name still belongs to the certificate, so the entry added below changes the subject in
    // place and the name must not be freed separately.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.constData()), -1, -1, 0);
    // Using the subject as issuer makes the certificate self-signed. Signing comes last because
    // the signature covers all the fields set before it.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, pkey, EVP_sha256());
    const QByteArray pem = pemOf([cert](BIO* bio) { PEM_write_bio_X509(bio, cert); });
    X509_free(cert);
    return pem;
}

QString TestRsaKey::signPss(const QByteArray& message) const
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Filled in by EVP_DigestSignInit and owned by ctx, so it is released along with ctx. The
    // padding settings must follow that call and precede signing.
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key));
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256());
    // A verifier has to expect the same parameters: SHA-256 for both the digest and MGF1, and a
    // 32-byte salt, the length of the digest.
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32);
    size_t length = 0;
    // The first call, with no output buffer, only reports the space needed. The second writes the
    // signature and sets length to the bytes actually used, to which the array is then trimmed.
    EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(message.constData()),
                   size_t(message.size()));
    QByteArray signature(int(length), '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                   reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size()));
    EVP_MD_CTX_free(ctx);
    signature.resize(int(length));
    return QString::fromLatin1(signature.toBase64());
}

void AccountServiceTest::startStack(LocalAccountService::Options serviceOptions, ApiClientOptions clientOpts)
{
    // Recording is switched on whatever the caller passed in, just as the origin in clientOpts is
    // overwritten further down.
    serviceOptions.recordRequests = true;
    service = std::make_unique<LocalAccountService>(serviceOptions);
    // The service must be listening before its origin is read for the client. A failed assertion
    // leaves only this function, skipping the rest of the setup.
    ASSERT_NE(service->listen(), 0);
    tokens = std::make_unique<TokenStorage>(store);
    // Code and token are taken by value, so the coroutine frame holds its own copies.
    sessionEnded.setHandler([this](QString code, QString token) -> QCoro::Task<> {
        endedReports.append({code, token});
        co_return;
    });
    clientOpts.origin = service->origin();
    client = std::make_unique<ApiClient>(
        sessionEnded, *tokens, [this](std::optional<QString> v) { upgradeReports.append(v); }, clientOpts);
    api = std::make_unique<AuthApiService>(*client);
}

ApiClientOptions AccountServiceTest::clientOptions() const
{
    ApiClientOptions o;
    o.origin = service->origin();
    return o;
}

// Registers with fixed device and key values, then signs in. The device id matches the one signIn
// sends, so both steps appear to come from the same device.
LoginResponse AccountServiceTest::registerAndSignIn(const QString& email, const QString& password)
{
    const auto [salt, verifier] = TestSrpClient::registration(email, password);
    RegisterRequest req;
    req.email = email;
    req.salt = salt;
    req.verifier = verifier;
    req.deviceId = QStringLiteral("device-1");
    req.deviceName = QStringLiteral("Laptop");
    req.ppkPair = {QStringLiteral("public"), QStringLiteral("sealed-private")};
    req.encryptedDataKey = QStringLiteral("wrapped-key");
    const auto reply = run(api->registerAccount(req));
    EXPECT_EQ(reply.status, QStringLiteral("ok"));
    return signIn(email, password);
}

LoginResponse AccountServiceTest::signIn(const QString& email, const QString& password)
{
    TestSrpClient srpClient;
    const auto start = run(
        api->loginStart({email, srpClient.start(), QStringLiteral("device-1"), QStringLiteral("Laptop")}));
    const QString m1 = srpClient.prove(email, password, start.salt, start.b);
    const auto login = run(api->loginVerify({email, m1, start.loginSessionId}));
    EXPECT_EQ(login.m2, srpClient.expectedM2);
    // The session token may be absent, for instance when a second factor is still due; then
    // nothing is stored and the caller continues from the returned response. Otherwise it goes
    // both to storage and to the client.
    if (login.sessionToken) {
        run(tokens->saveSession(*login.sessionToken, login.userId.value_or(QString())));
        client->sessionToken = login.sessionToken;
    }
    return login;
}

// The proof is computed for one fixed email, so the signed-in account must be registered under it;
// a different account would produce a proof that does not match.
QString AccountServiceTest::stepUp(const QString& action, const QString& password,
                                   std::optional<QString> totp)
{
    TestSrpClient srpClient;
    const auto start = run(api->stepUpStart({srpClient.start(), action}));
    const QString m1 = srpClient.prove(QStringLiteral("ann@example.org"), password, start.salt, start.b);
    const auto verified = run(api->stepUpVerify({start.stepUpSessionId, m1, totp}));
    EXPECT_EQ(verified.m2, srpClient.expectedM2);
    return verified.stepUpToken;
}

// The code depends on the current clock time, so fetch it just before use.
QString AccountServiceTest::currentTotp(const QString& email)
{
    return LocalAccountService::totpCode(service->totpSecret(email).value_or(QByteArray()),
                                         QDateTime::currentSecsSinceEpoch());
}

int AccountServiceTest::openVerificationLink(const QString& email, const QString& code)
{
    QUrl link = service->origin();
    link.setPath(QStringLiteral("/api/v1/auth/verify-email"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("email"), email);
    query.addQueryItem(QStringLiteral("code"), code);
    link.setQuery(query);
    QNetworkAccessManager nam;
    // Declared after the manager so that it is destroyed first. The manager is the reply's parent
    // and would otherwise delete it a second time.
    std::unique_ptr<QNetworkReply> reply(nam.get(QNetworkRequest(link)));
    EXPECT_TRUE(waitUntil([&] { return reply->isFinished(); }));
    // Without an HTTP response the attribute is empty and this returns 0.
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// Sends the body unchanged, which allows requests that the typed models could not produce. The
// path is appended to the API prefix and must start with a slash.
std::pair<int, QByteArray> AccountServiceTest::postRaw(const QString& path, const QByteArray& body)
{
    QUrl url = service->origin();
    url.setPath(QStringLiteral("/api/v1") + path);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    QNetworkAccessManager nam;
    std::unique_ptr<QNetworkReply> reply(nam.post(request, body));
    EXPECT_TRUE(waitUntil([&] { return reply->isFinished(); }, 60'000));
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
}

} // namespace quorvan::test

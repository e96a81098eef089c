#include "SftpPpk.h"
#include "SshWire.h"

#include <QCryptographicHash>
#include <QList>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QtEndian>
#include <openssl/crypto.h>

namespace norvex::transfer {

namespace {

using namespace sshwire;

struct PpkFile
{
    int version = 0;
    QByteArray algorithm;
    QByteArray encryption;
    QByteArray comment;
    QByteArray publicBlob;
    QByteArray privateBlob;
    QByteArray mac;
};

bool parse(const QByteArray &text, PpkFile *ppk, QString *error)
{
    QList<QByteArray> lines = text.split('\n');
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    qsizetype i = 0;
    auto header = [&](const char *name, QByteArray *value) -> bool {
        const QByteArray prefix = QByteArray(name) + ": ";
        while (i < lines.size() && lines[i].isEmpty())
            ++i;
        if (i >= lines.size() || !lines[i].startsWith(prefix))
            return false;
        *value = lines[i].mid(prefix.size());
        ++i;
        return true;
    };
    auto base64Lines = [&](const char *name, QByteArray *blob) -> bool {
        QByteArray count;
        if (!header(name, &count))
            return false;
        bool ok = false;
        int n = count.toInt(&ok);
        if (!ok || n < 0 || i + n > lines.size())
            return false;
        QByteArray b64;
        for (int k = 0; k < n; ++k)
            b64 += lines[i++];
        auto decoded = QByteArray::fromBase64Encoding(b64, QByteArray::AbortOnBase64DecodingErrors);
        wipe(b64);
        if (!decoded)
            return false;
        *blob = *decoded;
        return true;
    };

    QByteArray first = lines.value(0);
    if (first.startsWith("PuTTY-User-Key-File-3: ")) {
        ppk->version = 3;
    } else if (first.startsWith("PuTTY-User-Key-File-2: ")) {
        ppk->version = 2;
    } else {
        *error = QStringLiteral("Unsupported PuTTY key file format (only versions 2 and 3 are "
                                "supported)");
        return false;
    }
    ppk->algorithm = first.mid(first.indexOf(": ") + 2);
    i = 1;
    if (!header("Encryption", &ppk->encryption)) {
        *error = QStringLiteral("Malformed PuTTY key file: no Encryption line");
        return false;
    }
    if (ppk->encryption != "none") {
        *error = QStringLiteral("The key is protected by a passphrase: a passphrase-protected "
                                "key cannot be used");
        return false;
    }
    if (!header("Comment", &ppk->comment) || !base64Lines("Public-Lines", &ppk->publicBlob) ||
        !base64Lines("Private-Lines", &ppk->privateBlob) || !header("Private-MAC", &ppk->mac)) {
        *error = QStringLiteral("Malformed PuTTY key file");
        return false;
    }
    return true;
}

bool macMatches(const PpkFile &ppk)
{
    QByteArray data;
    putString(data, ppk.algorithm);
    putString(data, ppk.encryption);
    putString(data, ppk.comment);
    putString(data, ppk.publicBlob);
    putString(data, ppk.privateBlob);
    QByteArray expected;
    if (ppk.version == 3) {
        expected = QMessageAuthenticationCode::hash(data, QByteArray(), QCryptographicHash::Sha256);
    } else {
        QByteArray key =
            QCryptographicHash::hash("putty-private-key-file-mac-key", QCryptographicHash::Sha1);
        expected = QMessageAuthenticationCode::hash(data, key, QCryptographicHash::Sha1);
    }
    wipe(data);
    QByteArray given = QByteArray::fromHex(ppk.mac);
    return given.size() == expected.size() &&
           CRYPTO_memcmp(given.constData(), expected.constData(), size_t(given.size())) == 0;
}

// The private section of an openssh-key-v1 text: key type and fields in OpenSSH's order.
bool privateFields(const PpkFile &ppk, QByteArray *fields, QString *error)
{
    Reader pub(ppk.publicBlob);
    Reader priv(ppk.privateBlob);
    QByteArray alg = pub.string();
    if (alg != ppk.algorithm) {
        *error = QStringLiteral("Malformed PuTTY key file: the public key does not match the "
                                "key type");
        return false;
    }
    putString(*fields, alg);
    if (alg == "ssh-rsa") {
        QByteArray e = pub.string(), n = pub.string();
        QByteArray d = priv.string(), p = priv.string(), q = priv.string(), iqmp = priv.string();
        putString(*fields, n);
        putString(*fields, e);
        putString(*fields, d);
        putString(*fields, iqmp);
        putString(*fields, p);
        putString(*fields, q);
        wipe(d);
        wipe(p);
        wipe(q);
        wipe(iqmp);
    } else if (alg.startsWith("ecdsa-sha2-")) {
        QByteArray curve = pub.string(), point = pub.string();
        QByteArray d = priv.string();
        putString(*fields, curve);
        putString(*fields, point);
        putString(*fields, d);
        wipe(d);
    } else if (alg == "ssh-ed25519") {
        QByteArray pub32 = pub.string();
        QByteArray seed = priv.string();
        if (pub.ok() && priv.ok() && (pub32.size() != 32 || seed.size() != 32)) {
            wipe(seed);
            *error = QStringLiteral("Malformed PuTTY Ed25519 key");
            return false;
        }
        putString(*fields, pub32);
        QByteArray both = seed + pub32;
        putString(*fields, both);
        wipe(seed);
        wipe(both);
    } else {
        *error = QStringLiteral("Unsupported key type \"%1\" (RSA, ECDSA and Ed25519 keys "
                                "can be used)")
                     .arg(QString::fromLatin1(alg));
        return false;
    }
    if (!pub.ok() || !priv.ok()) {
        *error = QStringLiteral("Malformed PuTTY key file: the key data is truncated");
        return false;
    }
    return true;
}

} // namespace

void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

bool convertPpkToOpenSsh(const QByteArray &ppkText, QByteArray *openSshText, QString *error)
{
    PpkFile ppk;
    if (!parse(ppkText, &ppk, error))
        return false;
    struct Wiper
    {
        PpkFile &f;
        ~Wiper() { wipe(f.privateBlob); }
    } wiper{ppk};
    if (!macMatches(ppk)) {
        *error = QStringLiteral("The PuTTY key file is damaged: its MAC does not match");
        return false;
    }

    QByteArray priv;
    const quint32 check = QRandomGenerator::system()->generate();
    putU32(priv, check);
    putU32(priv, check);
    QByteArray fields;
    if (!privateFields(ppk, &fields, error)) {
        wipe(fields);
        return false;
    }
    priv += fields;
    wipe(fields);
    putString(priv, ppk.comment);
    for (char pad = 1; priv.size() % 8 != 0; ++pad)
        priv.append(pad);

    QByteArray blob("openssh-key-v1", 15); // with its terminating zero
    putString(blob, "none");
    putString(blob, "none");
    putString(blob, QByteArray());
    putU32(blob, 1);
    putString(blob, ppk.publicBlob);
    putString(blob, priv);
    wipe(priv);

    QByteArray b64 = blob.toBase64();
    wipe(blob);
    QByteArray text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (qsizetype at = 0; at < b64.size(); at += 70) {
        text += b64.mid(at, 70);
        text += '\n';
    }
    text += "-----END OPENSSH PRIVATE KEY-----\n";
    wipe(b64);
    *openSshText = std::move(text);
    return true;
}

bool isEncryptedOpenSshText(const QByteArray &text)
{
    if (text.contains("BEGIN ENCRYPTED PRIVATE KEY") || text.contains("Proc-Type: 4,ENCRYPTED"))
        return true;
    const QByteArray begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
    qsizetype from = text.indexOf(begin);
    if (from < 0)
        return false;
    from += begin.size();
    qsizetype to = text.indexOf("-----END", from);
    if (to < 0)
        return false;
    QByteArray decoded = QByteArray::fromBase64(text.mid(from, to - from).simplified());
    const QByteArray magic("openssh-key-v1", 15);
    bool encrypted = false;
    if (decoded.startsWith(magic)) {
        QByteArray rest = decoded.mid(magic.size());
        Reader r(rest);
        QByteArray cipher = r.string();
        encrypted = r.ok() && cipher != "none";
        wipe(rest);
    }
    wipe(decoded);
    return encrypted;
}

} // namespace norvex::transfer

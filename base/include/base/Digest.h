#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace base {

// Incremental message digest over OpenSSL EVP. Results are lower-case hex.
class Digest {
public:
    enum class Algorithm { sha256, sha1 };

    explicit Digest(Algorithm algorithm);
    ~Digest();
    Digest(Digest&&) noexcept;
    Digest& operator=(Digest&&) noexcept;

    void update(const void* data, std::size_t size);
    void update(std::string_view data) { update(data.data(), data.size()); }

    // Ends the digest; the object cannot be updated afterwards.
    std::string finalHex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

std::string sha256Hex(std::string_view data);
std::string sha1Hex(std::string_view data);

// Streams a regular file through SHA-256 without following a final symbolic link.
std::string sha256FileHex(const std::filesystem::path& path);

std::string toLowerHex(const unsigned char* data, std::size_t size);

// Starts OpenSSL for the whole process so that it never tears itself down as the process ends: threads
// still winding down then (a network thread in a handshake, say) may use it while the process exits. Takes
// effect only before any other use of OpenSSL in the process; false when OpenSSL refused to start.
bool keepOpenSslThroughExit();

} // namespace base

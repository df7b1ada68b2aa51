#pragma once

// How a request over HttpConnection, the polling transport's own HTTP/1.1
// client, failed. (The REST calls, over Qt's client, fail with HttpErrorKind.)
enum class HttpFailure {
    ConnectFailed, // refused, unknown host, unreachable, or the proxy did not open the way
    TlsFailed, // the TLS handshake: the certificate, the peer's name, the protocol
    Closed, // the connection closed or broke before the answer was whole
    Malformed, // the answer broke HTTP/1.1, or came without a length
    TooLarge, // its header or its body went past the bound
};

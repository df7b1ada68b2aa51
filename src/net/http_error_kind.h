#pragma once

// How an HTTP request failed, as the network layer saw it.
enum class HttpErrorKind {
    None,
    Timeout, // the whole-request time-out ran out
    ConnectFailure, // refused, unknown host, unreachable
    HttpStatus, // an answer with a status outside 200..299
    BadBody, // a JSON body was expected and did not parse
    Transport, // any other network failure (TLS, reset, cancelled)
    TooLarge, // the body grew past the request's limit
    Redirected, // a redirect to another scheme, host or port, not followed
};

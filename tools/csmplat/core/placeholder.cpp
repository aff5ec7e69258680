// Keeps the core library non-empty while its decoders are being written.

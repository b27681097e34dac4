// Keeps the library non-empty before any service lands.

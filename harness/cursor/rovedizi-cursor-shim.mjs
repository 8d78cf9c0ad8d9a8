// The Cursor shim (placeholder while the engine side is built).
process.exit(1);

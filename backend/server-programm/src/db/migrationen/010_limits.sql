-- Window resets and rate limits as the providers report them, so the pool can
-- skip a subscription until its window opens again.
ALTER TABLE abos ADD COLUMN reset_5h_at TEXT;
ALTER TABLE abos ADD COLUMN reset_7d_at TEXT;
ALTER TABLE abos ADD COLUMN grenzen TEXT;
ALTER TABLE abos ADD COLUMN grenzen_at TEXT;

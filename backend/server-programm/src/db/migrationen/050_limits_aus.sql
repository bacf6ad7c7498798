-- Providers whose limits box the account hides, as JSON list; NULL = default.
ALTER TABLE konten ADD COLUMN limits_aus TEXT;

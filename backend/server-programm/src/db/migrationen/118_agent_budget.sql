-- Limit per order of an agent (tokens, seconds) as JSON; used when the
-- schedule has none of its own.
ALTER TABLE agenten ADD COLUMN budget TEXT;

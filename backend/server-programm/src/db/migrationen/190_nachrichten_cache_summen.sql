-- The cache share of a chat's history sums two columns over the chat's answers that carry cache
-- figures; without this covering index each request reads every message row of the chat.
CREATE INDEX IF NOT EXISTS idx_nachrichten_cache_summen ON nachrichten(chat_id, tokens_ein, tokens_cache)
    WHERE tokens_cache IS NOT NULL;

"""Still images as a kind of work: their pixels (alpha, grey, HDR), read and written."""

// The handler of /risk/score/{user_id}.
#pragma once

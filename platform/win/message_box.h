// MessageBoxW without a desktop: the caption and the text become one line of the operator log
// ("<caption>: <text>", an error with MB_ICONERROR, else a warning), and the box counts as
// dismissed with its only button. Any thread may call it.
#pragma once

#include "platform/win/win_types.h"

using HWND = void*;

constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_ICONERROR = 0x00000010;
constexpr int IDOK = 1;

int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);

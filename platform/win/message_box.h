// MessageBoxW without a desktop: the caption and the text go to standard error as one UTF-8 line
// ("<caption>: <text>"), written in one piece so that lines of several threads never mix, and
// the box counts as dismissed with its only button. Any thread may call it.
#pragma once

#include "platform/win/win_types.h"

using HWND = void*;

constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_ICONERROR = 0x00000010;
constexpr int IDOK = 1;

int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);
